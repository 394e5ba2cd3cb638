import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { getLocale } from "./i18n/i18n";
import { ipcSession } from "./ipc";
import { App } from "./shell/App";
import { keepFocusOnReplace } from "./shell/dialogFocus";
import { followThemeChanges } from "./shell/theme";
import "./fonts.css";
import "./styles/tokens.css";
import "./styles/frame.css";
import "./styles/library.css";
import "./styles/settings.css";
import "./styles/recording.css";

// Take the credentials out of the address before anything renders or links.
ipcSession();
document.documentElement.lang = getLocale();
followThemeChanges();
keepFocusOnReplace();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
