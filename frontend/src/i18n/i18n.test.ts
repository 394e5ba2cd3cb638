import { describe, expect, it, vi } from "vitest";
import { textGroups } from "./dictionary";
import { fillPlaceholders, getLocale, lookup, setLocale, subscribeLocale, t, tp } from "./i18n";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("dictionary", () => {
  it("has every key in both languages, with the same placeholders", () => {
    for (const group of textGroups) {
      expect(Object.keys(group.es).sort()).toEqual(Object.keys(group.en).sort());
      for (const [key, en] of Object.entries(group.en)) {
        expect(placeholders(group.es[key]!), key).toEqual(placeholders(en));
      }
    }
  });

  it("defines no key in two groups", () => {
    const seen = new Map<string, number>();
    for (const group of textGroups) for (const key of Object.keys(group.en)) seen.set(key, (seen.get(key) ?? 0) + 1);
    expect([...seen].filter(([, n]) => n > 1)).toEqual([]);
  });
});

describe("translation", () => {
  it.each([
    ["Step {n} of {total}", { n: 2, total: 5 }, "Step 2 of 5"],
    ["Step {n} of {total}", { n: 2 }, "Step 2 of {total}"],
    ["{a}{a} {b_1}", { a: "x", b_1: 0 }, "xx 0"],
    ["Keep {this}", undefined, "Keep {this}"],
    ["{ spaced }", { spaced: "no" }, "{ spaced }"],
  ])("fills %j with %j", (text, params, out) => {
    expect(fillPlaceholders(text, params)).toBe(out);
  });

  it("falls back to English, then to the key", () => {
    expect(lookup("es", "common.close")).toBe("Cerrar");
    expect(lookup("es", "no.such.key")).toBe("no.such.key");
  });

  it("picks the plural form by count", () => {
    expect(tp("fd.deletedToast", 0)).toBe("0 recordings deleted");
    expect(tp("fd.deletedToast", 1)).toBe("1 recording deleted");
  });

  it("switches only to a supported, different language", () => {
    const listener = vi.fn();
    const stop = subscribeLocale(listener);
    setLocale("fr");
    setLocale(getLocale());
    expect(listener).not.toHaveBeenCalled();
    setLocale("es");
    expect(listener).toHaveBeenCalledTimes(1);
    expect(t("sb.noMatch", { query: "abc" })).toBe("Ninguna grabación coincide con «abc»");
    expect(document.documentElement.lang).toBe("es");
    expect(window.localStorage.getItem("parlova.locale")).toBe("es");
    setLocale("en");
    stop();
  });
});

describe("texts by language", () => {
  it("gives each language its own chunk with exactly that language's texts", async () => {
    const chunks = {
      en: (await import("virtual:parlova-texts/en")).default,
      es: (await import("virtual:parlova-texts/es")).default,
    };
    for (const locale of ["en", "es"] as const) {
      const expected = Object.assign({}, ...textGroups.map((g) => g[locale])) as Record<string, string>;
      expect(chunks[locale]).toEqual(expected);
    }
  });

  // A page fresh from start: no language's texts loaded yet.
  async function freshI18n(stored: string) {
    window.localStorage.setItem("parlova.locale", stored);
    vi.resetModules();
    return import("./i18n");
  }

  it("keeps showing the current language until the other one's texts are in", async () => {
    const i18n = await freshI18n("en");
    await i18n.loadTexts("en");
    const listener = vi.fn();
    const stop = i18n.subscribeLocale(listener);
    const switching = i18n.setLocale("es");
    expect(i18n.t("common.close")).toBe("Close");
    expect(i18n.getLocale()).toBe("en");
    expect(window.localStorage.getItem("parlova.locale")).toBe("es");
    await switching;
    expect(i18n.t("common.close")).toBe("Cerrar");
    expect(i18n.getLocale()).toBe("es");
    expect(document.documentElement.lang).toBe("es");
    expect(listener).toHaveBeenCalledTimes(1);
    // Back again: English is loaded, so the switch is immediate.
    void i18n.setLocale("en");
    expect(i18n.t("common.close")).toBe("Close");
    stop();
  });

  it("lets a later choice win over a language whose texts arrive late", async () => {
    const i18n = await freshI18n("en");
    await i18n.loadTexts("en");
    const late = i18n.setLocale("es");
    await i18n.setLocale("en");
    await late;
    expect(i18n.getLocale()).toBe("en");
    expect(i18n.t("common.close")).toBe("Close");
    expect(window.localStorage.getItem("parlova.locale")).toBe("en");
  });

  it("starts in the stored language once its texts are loaded", async () => {
    const i18n = await freshI18n("es");
    expect(i18n.getLocale()).toBe("es");
    await i18n.loadTexts("es");
    expect(i18n.t("common.close")).toBe("Cerrar");
    window.localStorage.setItem("parlova.locale", "en");
  });
});
