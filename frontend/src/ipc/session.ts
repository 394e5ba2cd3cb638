// Credentials of this page for the core: the token that authorises every call
// and the label of the window the page lives in. The core hands them over once,
// in the query string of the first address; they are kept for the tab so a
// reload (which has a clean address) still works.

export interface IpcSession {
  token: string;
  window: string;
}

const TOKEN_KEY = "parlova.ipc.token";
const WINDOW_KEY = "parlova.ipc.window";

let current: IpcSession | null = null;

/** Reads the session on first use and keeps it for the life of the page. */
export function ipcSession(): IpcSession {
  current ??= readSession();
  return current;
}

function readSession(): IpcSession {
  const url = new URL(window.location.href);
  const queryToken = url.searchParams.get("token");
  const queryWindow = url.searchParams.get("window");

  if (queryToken !== null) storeItem(TOKEN_KEY, queryToken);
  if (queryWindow !== null) storeItem(WINDOW_KEY, queryWindow);

  const session: IpcSession = {
    token: queryToken ?? loadItem(TOKEN_KEY) ?? "",
    window: queryWindow || loadItem(WINDOW_KEY) || windowFromRoute(url.hash),
  };

  if (queryToken !== null || queryWindow !== null) {
    // Keep the token out of the visible address, the history and bookmarks.
    url.searchParams.delete("token");
    url.searchParams.delete("window");
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
  }
  return session;
}

function windowFromRoute(hash: string): string {
  return /^#\/widget(?:[/?]|$)/.test(hash) ? "widget" : "main";
}

// Storage may be unavailable (disabled, sandboxed); the session then lasts
// only as long as the page.
function loadItem(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function storeItem(key: string, value: string): void {
  try {
    window.sessionStorage.setItem(key, value);
  } catch {
    // best effort
  }
}
