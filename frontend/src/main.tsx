import { App } from "./shell/App";
import { answerCorePings } from "./ipc/heartbeat";
import { startPage } from "./startPage";
import "./fonts.css";
import "./styles/tokens.css";
import "./styles/frame.css";
import "./styles/library.css";
import "./styles/settings.css";
import "./styles/recording.css";

startPage(<App />);
answerCorePings();
