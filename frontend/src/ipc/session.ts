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

/**
 * Who this page is to the core: the tab, whose id survives its reloads, and
 * this load of it. A recording belongs to the load that started it; the next
 * load of the same tab may save what its predecessor left open, while another
 * tab leaves it alone as long as its page is there.
 */
export interface PageIdentity {
  pageId: string;
  loadId: string;
}

const PAGE_KEY = "parlova.ipc.page";

let identity: PageIdentity | null = null;

export function pageIdentity(): PageIdentity {
  identity ??= { pageId: tabPageId(), loadId: randomId() };
  return identity;
}

function tabPageId(): string {
  // A tab opened as a copy of another copies its storage too; only a reload
  // is the same page again.
  const kept = wasReloaded() ? loadItem(PAGE_KEY) : null;
  const id = kept ?? randomId();
  storeItem(PAGE_KEY, id);
  return id;
}

function wasReloaded(): boolean {
  try {
    const [entry] = performance.getEntriesByType("navigation") as PerformanceNavigationTiming[];
    return entry?.type === "reload";
  } catch {
    return false;
  }
}

function randomId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
