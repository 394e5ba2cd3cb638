import { invoke } from "./invoke";

// Window and shell operations of the desktop host. They are conveniences: when
// the host refuses or lacks one (a headless core, say) the page carries on, so
// failures are swallowed here.

async function tryInvoke(name: string, args?: Record<string, unknown>): Promise<void> {
  try {
    await invoke(name, args);
  } catch {
    // harmless by design
  }
}

/** Moves the window with the pointer; call it on a primary-button press. */
export const startDragging = (): Promise<void> => tryInvoke("plugin:window|start_dragging");

export const hideWindow = (): Promise<void> => tryInvoke("plugin:window|hide");

/** Opens an address with the system's handler (the default browser for web addresses). */
export const openUrl = (url: string): Promise<void> => tryInvoke("plugin:shell|open", { url });
