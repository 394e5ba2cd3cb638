import { commandScore } from "./commandScore";

export interface PaletteItem {
  id: string;
  group: "actions" | "recordings";
  /** What the query is matched against; the same in every language. */
  search: string;
  disabled: boolean;
}

export interface PaletteGroup<T extends PaletteItem> {
  group: T["group"];
  items: T[];
}

/**
 * The items to show for a query, grouped. An empty query keeps every item in
 * its order; otherwise non-matching items go, the enabled ones are ranked by
 * score within their group, and groups by their best item.
 */
export function rankPaletteItems<T extends PaletteItem>(items: T[], query: string): PaletteGroup<T>[] {
  const groups: PaletteGroup<T>["group"][] = [];
  for (const item of items) if (!groups.includes(item.group)) groups.push(item.group);

  if (query === "") {
    return groups.map((group) => ({ group, items: items.filter((i) => i.group === group) }));
  }

  const scored = items.map((item) => ({ item, score: commandScore(item.search, query) })).filter((s) => s.score > 0);
  const ranked = groups
    .map((group) => {
      const inGroup = scored.filter((s) => s.item.group === group);
      const enabled = inGroup.filter((s) => !s.item.disabled).sort((a, b) => b.score - a.score);
      const disabled = inGroup.filter((s) => s.item.disabled);
      const best = Math.max(0, ...inGroup.map((s) => s.score));
      return { group, best, items: [...enabled, ...disabled].map((s) => s.item) };
    })
    .filter((g) => g.items.length > 0);
  ranked.sort((a, b) => b.best - a.best);
  return ranked.map(({ group, items: list }) => ({ group, items: list }));
}
