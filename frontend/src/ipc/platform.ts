import { invoke } from "./invoke";

// Window, dialog and shell operations of the desktop host. Most are
// conveniences: when the host refuses or lacks one (a headless core, say) the
// page carries on, so their failures are swallowed. The ones whose callers
// must know about a failure say so.

async function tryInvoke(name: string, args?: Record<string, unknown>): Promise<void> {
  try {
    await invoke(name, args);
  } catch {
    // harmless by design
  }
}

/** Moves the window with the pointer; call it on a primary-button press. Rejects on failure. */
export const startDragging = (): Promise<void> => invoke<null>("plugin:window|start_dragging").then(() => {});

export const hideWindow = (): Promise<void> => tryInvoke("plugin:window|hide");

/** Sets this window's inner size in logical pixels. */
export const setWindowSize = (width: number, height: number): Promise<void> =>
  tryInvoke("plugin:window|set_size", { width, height });

/** Shows the window with this label. Rejects on failure. */
export const showWindow = (label: string): Promise<void> =>
  invoke<null>("plugin:window|show", { label }).then(() => {});

/** Gives the window with this label the keyboard focus. Rejects on failure. */
export const focusWindow = (label: string): Promise<void> =>
  invoke<null>("plugin:window|set_focus", { label }).then(() => {});

/** Opens an address with the system's handler (the default browser for web addresses). */
export const openUrl = (url: string): Promise<void> => tryInvoke("plugin:shell|open", { url });

export interface FileFilter {
  name: string;
  extensions: string[];
}

/**
 * The system's open-file dialog for one file: the chosen path, or null when
 * the user cancelled. Rejects when the host cannot show a dialog (a headless
 * core), so the caller can fall back to the page's own file input.
 */
export async function openFileDialog(filters: FileFilter[]): Promise<string | null> {
  const chosen = await invoke<unknown>("plugin:dialog|open", {
    options: { multiple: false, directory: false, filters },
  });
  if (typeof chosen === "string") return chosen;
  if (Array.isArray(chosen) && typeof chosen[0] === "string") return chosen[0];
  return null;
}
