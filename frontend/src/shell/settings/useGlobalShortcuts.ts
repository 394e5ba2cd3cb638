import { useEffect, useState } from "react";
import { appApi } from "../../ipc";

export type GlobalShortcutsStatus = Awaited<ReturnType<typeof appApi.globalShortcutsStatus>>;

/** The system-wide shortcuts, by the ids the core reports them under. */
export type GlobalShortcutId = "record" | "widget";

// While the desktop is still being asked, the core is asked again this often, a while.
const PENDING_RETRY_MS = 1000;
const PENDING_TRIES = 30;

/**
 * Which way the global shortcuts work on this desktop, asked of the core each time the
 * shortcuts are shown (the desktop may still have been answering the last time, and then it
 * is asked again shortly); null until it answers, and when it cannot.
 */
export function useGlobalShortcutsStatus(): GlobalShortcutsStatus | null {
  const [status, setStatus] = useState<GlobalShortcutsStatus | null>(null);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = (tries: number) =>
      appApi.globalShortcutsStatus().then(
        (answer) => {
          if (!live) return;
          setStatus(answer);
          if (answer?.way === "pending" && tries > 1) timer = setTimeout(() => void ask(tries - 1), PENDING_RETRY_MS);
        },
        (err: unknown) => console.warn("[settings] could not ask how the global shortcuts work:", err),
      );
    void ask(PENDING_TRIES);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);
  return status;
}

/**
 * Whether the keys of a system-wide shortcut do nothing here: the desktop gives Parlova no
 * global shortcuts (a browser tab never has any), or it gave these keys to someone else.
 * False while unknown, so that nothing is marked on a guess.
 */
export function globalKeysOff(status: GlobalShortcutsStatus | null, id: GlobalShortcutId): boolean {
  if (!status) return false;
  if (status.way === "none") return true;
  return (status.way === "x11" || status.way === "portal") && status.unavailable.includes(id);
}
