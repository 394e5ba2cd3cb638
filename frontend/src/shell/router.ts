import { useSyncExternalStore } from "react";

// Routes live in the address fragment: both windows load the same index.html
// and the widget window opens it at "#/widget".

/** "#/widget?x=1" → "/widget"; an empty fragment or "#" → "/". */
export function routeFromHash(hash: string): string {
  const path = hash.replace(/^#/, "").split("?")[0] ?? "";
  return path === "" ? "/" : path;
}

function subscribe(onChange: () => void): () => void {
  window.addEventListener("hashchange", onChange);
  return () => window.removeEventListener("hashchange", onChange);
}

export function useHashRoute(): string {
  return useSyncExternalStore(subscribe, () => routeFromHash(window.location.hash));
}
