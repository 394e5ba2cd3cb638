import { describe, expect, it } from "vitest";
import { commandScore } from "./commandScore";
import { rankPaletteItems, type PaletteItem } from "./paletteItems";

const ACTIONS = {
  record: "grabar rec record",
  widget: "widget flotante toggle",
  folder: "carpeta grabaciones folder",
  theme: "tema theme cambiar",
  settings: "ajustes settings config",
};

describe("commandScore", () => {
  it.each([
    ["a word start after a space, rest unmatched", ACTIONS.settings, "settings", 0.891],
    ["a prefix of the text", ACTIONS.widget, "widget", 0.99],
    ["the whole text", "widget", "widget", 1],
    ["a case difference costs a little", "Widget", "widget", 0.9999],
    ["after a separator", "a/b", "b", 0.8],
    ["inside a word", "ab", "b", 0.17],
    ["a character missing from the text", ACTIONS.widget, "widgetz", 0],
    ["two letters swapped at the end", "abc", "cb", 0.1],
    ["characters out of order", "abc", "ca", 0],
    ["an empty text", "", "a", 0],
  ])("%s", (_, text, query, expected) => {
    expect(commandScore(text, query)).toBeCloseTo(expected, 6);
  });

  it("forgives two swapped letters, far below an exact match", () => {
    const swapped = commandScore(ACTIONS.settings, "settigns");
    expect(swapped).toBeGreaterThan(0);
    expect(swapped).toBeLessThan(commandScore(ACTIONS.settings, "settings"));
  });

  it("lets a space in the query match a hyphen, at the price of a case difference", () => {
    expect(commandScore("follow-up call", "follow up")).toBeCloseTo(0.99 * 0.9999, 9);
  });

  it("matches recordings by a date typed as in the locale", () => {
    const march14 = commandScore("Weekly sync 3/14/2025", "3/14");
    const march1 = commandScore("Weekly sync 3/1/2024", "3/14");
    expect(march14).toBeGreaterThan(0);
    expect(march1).toBeGreaterThan(0);
    expect(march1).toBeLessThan(march14 / 4);
  });
});

describe("rankPaletteItems", () => {
  const actions = (disabledRecord = false): PaletteItem[] =>
    Object.entries(ACTIONS).map(([id, search]) => ({ id, group: "actions", search, disabled: id === "record" && disabledRecord }));
  const recordings: PaletteItem[] = [
    { id: "r1", group: "recordings", search: "Budget review 3/14/2025", disabled: false },
    { id: "r2", group: "recordings", search: "Unfolded notes 3/13/2025", disabled: false },
  ];
  const ids = (groups: ReturnType<typeof rankPaletteItems>) => groups.map((g) => [g.group, g.items.map((i) => i.id)]);

  it("keeps every item in its order for an empty query", () => {
    expect(ids(rankPaletteItems([...actions(), ...recordings], ""))).toEqual([
      ["actions", ["record", "widget", "folder", "theme", "settings"]],
      ["recordings", ["r1", "r2"]],
    ]);
  });

  it("ranks the record action first for rec and hides actions without those letters in order", () => {
    const groups = rankPaletteItems(actions(), "rec");
    expect(ids(groups)).toEqual([["actions", ["record", "folder"]]]);
  });

  it("matches no action by its label", () => {
    expect(rankPaletteItems(actions(), "open")).toEqual([]);
  });

  it("orders groups by their best item", () => {
    const groups = rankPaletteItems([...actions(), ...recordings], "fold");
    expect(ids(groups)).toEqual([
      ["actions", ["folder"]],
      ["recordings", ["r2"]],
    ]);
    const budget = rankPaletteItems([...actions(), ...recordings], "budget");
    expect(budget.map((g) => g.group)).toEqual(["recordings"]);
  });

  it("keeps a matching disabled item visible after the enabled ones", () => {
    const groups = rankPaletteItems(actions(true), "rec");
    expect(ids(groups)).toEqual([["actions", ["folder", "record"]]]);
  });
});
