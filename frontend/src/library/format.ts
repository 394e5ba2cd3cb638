import { localeTag, type Locale } from "../i18n/i18n";

const DAY_MS = 86_400_000;

function localMidnight(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

export type DayLabel = { key: "sb.today" | "sb.yesterday" } | { key: "sb.daysAgo"; n: number } | { text: string };

/** How a recording's day reads in the list: today, yesterday, "3d", or a short date. */
export function recordingDay(date: string, now: Date, locale: Locale): DayLabel {
  const when = new Date(date);
  if (Number.isNaN(when.getTime())) return { text: date };
  const days = Math.floor((localMidnight(now) - localMidnight(when)) / DAY_MS);
  if (days === 0) return { key: "sb.today" };
  if (days === 1) return { key: "sb.yesterday" };
  if (days < 7) return { key: "sb.daysAgo", n: days };
  return { text: new Intl.DateTimeFormat(localeTag(locale), { day: "2-digit", month: "short" }).format(when) };
}

export function formatRecordingDay(
  date: string,
  now: Date,
  locale: Locale,
  t: (key: string, params?: Record<string, string | number>) => string,
): string {
  const label = recordingDay(date, now, locale);
  if ("text" in label) return label.text;
  return label.key === "sb.daysAgo" ? t(label.key, { n: label.n }) : t(label.key);
}

/** The list's count: at least two digits, 7 as 07. */
export function padCount(n: number): string {
  return String(n).padStart(2, "0");
}
