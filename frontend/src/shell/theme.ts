import { useSyncExternalStore } from "react";
import { emit, listen } from "../ipc";
import { readStored, writeStored } from "./storage";

export type Theme = "light" | "dark";

export const THEME_KEY = "parlova-theme";
export const THEME_EVENT = "theme:change";

export function isTheme(value: unknown): value is Theme {
  return value === "light" || value === "dark";
}

let current: Theme = (() => {
  const stored = readStored(THEME_KEY);
  return isTheme(stored) ? stored : "light";
})();
const subscribers = new Set<() => void>();

function apply(theme: Theme): void {
  current = theme;
  document.documentElement.dataset.theme = theme;
  for (const notify of [...subscribers]) notify();
}

export function getTheme(): Theme {
  return current;
}

/** Stores, applies and announces the theme to every window (this one included). */
export function setTheme(theme: Theme): void {
  writeStored(THEME_KEY, theme);
  apply(theme);
  emit(THEME_EVENT, theme).catch(() => {});
}

export function toggleTheme(): void {
  setTheme(current === "dark" ? "light" : "dark");
}

let following: Promise<unknown> | null = null;

/** Follows "theme:change" from any window, for the life of the page. */
export function followThemeChanges(): void {
  following ??= listen(THEME_EVENT, ({ payload }) => {
    if (!isTheme(payload)) return;
    writeStored(THEME_KEY, payload);
    apply(payload);
  });
}

function subscribe(onChange: () => void): () => void {
  subscribers.add(onChange);
  return () => subscribers.delete(onChange);
}

export function useTheme(): { theme: Theme; setTheme: typeof setTheme; toggle: typeof toggleTheme } {
  const theme = useSyncExternalStore(subscribe, getTheme);
  return { theme, setTheme, toggle: toggleTheme };
}
