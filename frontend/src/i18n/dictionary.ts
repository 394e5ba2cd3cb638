/// <reference types="vite/client" />
export type Locale = "en" | "es";

/** One area's texts in both languages; every key must exist in both. */
export interface TextGroup {
  en: Record<string, string>;
  es: Record<string, string>;
}

// Every file of groups/, in name order: the same set and order the build puts into each
// language's script, so a group is never left out of the checks.
const groups: TextGroup[] = Object.entries(
  import.meta.glob<TextGroup>("./groups/*.ts", { eager: true, import: "default" }),
)
  .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
  .map(([, group]) => group);

function merge(locale: Locale): Record<string, string> {
  return Object.assign({}, ...groups.map((g) => g[locale])) as Record<string, string>;
}

export const dictionary: Record<Locale, Record<string, string>> = {
  en: merge("en"),
  es: merge("es"),
};

export const textGroups: readonly TextGroup[] = groups;
