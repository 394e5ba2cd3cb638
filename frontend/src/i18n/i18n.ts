import { useSyncExternalStore } from "react";
import { dictionary, type Locale } from "./dictionary";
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

/** Makes "en" or "es" the interface language; anything else is ignored. */
export function setLocale(value: unknown): void {
  if (!isLocale(value) || value === current) return;
  current = value;
  writeStored(LOCALE_KEY, value);
  document.documentElement.lang = value;
  for (const notify of [...subscribers]) notify();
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
  const own = dictionary[locale][key];
  if (own !== undefined) return own;
  return dictionary.en[key] ?? key;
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
