import { localeTag, type Locale } from "../../i18n/i18n";

const MIB = 1048576;

/** A download size: whole KB below one MB, then MB with one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < MIB) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

/** The release date alone, or the text as received when it is no date. */
export function formatPublished(text: string, locale: Locale): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return new Intl.DateTimeFormat(localeTag(locale), { dateStyle: "medium" }).format(date);
}
