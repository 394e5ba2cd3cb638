import { useSyncExternalStore } from "react";
import type { Locale } from "./dictionary";
import { readStored, writeStored } from "../shell/storage";

export type { Locale } from "./dictionary";
export type Params = Record<string, string | number>;

const LOCALE_KEY = "parlova.locale";

function isLocale(value: unknown): value is Locale {
  return value === "en" || value === "es";
}

let current: Locale = (() => {
  const stored = readStored(LOCALE_KEY);
  return isLocale(stored) ? stored : "en";
})();
const subscribers = new Set<() => void>();

export function getLocale(): Locale {
  return current;
}

// Each language's texts are a chunk of their own: the page carries only the language it
// shows, and fetches the other (from the core, on this machine) when the user switches.
const loaders: Record<Locale, () => Promise<{ default: Record<string, string> }>> = {
  en: () => import("virtual:parlova-texts/en"),
  es: () => import("virtual:parlova-texts/es"),
};
const texts: Partial<Record<Locale, Record<string, string>>> = {};
const loading: Partial<Record<Locale, Promise<void>>> = {};
let wanted: Locale = current;

/** Fetches a language's texts once; a failed fetch may be tried again. */
export function loadTexts(locale: Locale): Promise<void> {
  if (texts[locale]) return Promise.resolve();
  return (loading[locale] ??= loaders[locale]().then(
    (module) => {
      texts[locale] = module.default;
    },
    (error: unknown) => {
      delete loading[locale];
      throw error;
    },
  ));
}

function showLocale(value: Locale): void {
  current = value;
  document.documentElement.lang = value;
  for (const notify of [...subscribers]) notify();
}

/**
 * Makes "en" or "es" the interface language; anything else is ignored. The choice is
 * stored at once; the screens keep the language they show until the new one's texts are
 * in (at once when they were loaded before), so no screen shows a bare key. Settles when
 * the new language shows; a language whose texts cannot be fetched is not shown.
 */
export function setLocale(value: unknown): Promise<void> {
  if (!isLocale(value) || value === wanted) return Promise.resolve();
  wanted = value;
  writeStored(LOCALE_KEY, value);
  if (texts[value]) {
    showLocale(value);
    return Promise.resolve();
  }
  return loadTexts(value).then(
    () => {
      // A later choice wins over one whose texts arrived late.
      if (wanted === value) showLocale(value);
    },
    (error: unknown) => {
      if (wanted === value) {
        wanted = current;
        writeStored(LOCALE_KEY, current);
      }
      console.error(`The ${value} texts could not be loaded`, error);
    },
  );
}

export function subscribeLocale(onChange: () => void): () => void {
  subscribers.add(onChange);
  return () => subscribers.delete(onChange);
}

/** Fills "{name}" placeholders; names missing from params stay as written. */
export function fillPlaceholders(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function lookup(locale: Locale, key: string): string {
  return texts[locale]?.[key] ?? texts.en?.[key] ?? key;
}

/** The text for key in the current language. */
export function t(key: string, params?: Params): string {
  return fillPlaceholders(lookup(current, key), params);
}

/** The "_one" or "_other" form of key for count. */
export function tp(key: string, count: number, params?: Params): string {
  return t(`${key}${count === 1 ? "_one" : "_other"}`, { ...params, count });
}

/** The tag dates and numbers are formatted with. */
export function localeTag(locale: Locale = current): "es-ES" | "en-US" {
  return locale === "es" ? "es-ES" : "en-US";
}

export interface I18n {
  locale: Locale;
  t: typeof t;
  tp: typeof tp;
  setLocale: typeof setLocale;
}

/** Translation for screens; the screen redraws when the language changes. */
export function useI18n(): I18n {
  const locale = useSyncExternalStore(subscribeLocale, getLocale);
  return { locale, t, tp, setLocale };
}
