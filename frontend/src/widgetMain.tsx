// The widget window's own entry: the widget alone, without the main page's screens.
import WidgetPage from "./shell/WidgetPage";
import { startPage } from "./startPage";
import "./fonts.css";
import "./styles/tokens.css";
import "./styles/frame.css";

startPage(<WidgetPage />);
