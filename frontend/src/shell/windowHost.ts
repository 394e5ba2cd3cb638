import { useSyncExternalStore } from "react";
import { appApi } from "../ipc";

// Whether this page lives in a window of the program or in a browser tab (the core started
// with --headless). A tab has no window to move, minimise, maximise or hide, and no file
// manager beside it: the title bar leaves those buttons out. (Dialogs are simply tried: where
// none can be shown the screens fall back to the page's file picker or a typed path.)
// Until the core has answered the page counts as a window, the usual case.

let native = true;
let asked = false;
const listeners = new Set<() => void>();

function ask(): void {
  if (asked) return;
  asked = true;
  appApi.windowHost().then(
    (answer) => {
      const next = answer?.nativeWindow !== false;
      if (next === native) return;
      native = next;
      for (const l of [...listeners]) l();
    },
    (err: unknown) => console.warn("[app] could not ask where the page lives:", err),
  );
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  ask();
  return () => listeners.delete(listener);
}

/** True in a window of the program, false in a browser tab. */
export function useNativeWindow(): boolean {
  return useSyncExternalStore(subscribe, () => native);
}
