import { useEffect, useState } from "react";
import { appApi } from "../../ipc";

export type GlobalShortcutsStatus = Awaited<ReturnType<typeof appApi.globalShortcutsStatus>>;

/**
 * Which way the global shortcuts work on this desktop, asked of the core each time the
 * shortcuts are shown (the desktop may still have been answering the last time); null until
 * it answers, and when it cannot.
 */
export function useGlobalShortcutsStatus(): GlobalShortcutsStatus | null {
  const [status, setStatus] = useState<GlobalShortcutsStatus | null>(null);
  useEffect(() => {
    let live = true;
    appApi.globalShortcutsStatus().then(
      (answer) => {
        if (live) setStatus(answer);
      },
      (err: unknown) => console.warn("[settings] could not ask how the global shortcuts work:", err),
    );
    return () => {
      live = false;
    };
  }, []);
  return status;
}
