import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ipcSession } from "./ipc";
import { App } from "./shell/App";
import "./styles.css";

// Take the credentials out of the address before anything renders or links.
ipcSession();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
