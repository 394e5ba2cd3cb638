import { describe, expect, it } from "vitest";
import { wikiToPrepare } from "./coachSettings";

describe("wikiToPrepare", () => {
  const wikis = { isRecording: false, activeId: null, selectedId: "next", consultationId: "asked" };
  it.each([
    ["the coach off", { enabled: false }, wikis, null],
    ["the coach's settings never saved", {}, wikis, null],
    ["wikis off in the coach", { enabled: true, ragEnabled: false }, wikis, null],
    ["the consultation's wiki outside a recording", { enabled: true }, wikis, "asked"],
    ["the next recording's wiki with no consultation wiki", { enabled: true }, { ...wikis, consultationId: null }, "next"],
    ["the recording's wiki while one runs", { enabled: true, ragEnabled: true }, { ...wikis, isRecording: true, activeId: "now" }, "now"],
    ["none while a recording without a wiki runs", { enabled: true }, { ...wikis, isRecording: true }, null],
    ["none when nothing is chosen", { enabled: true }, { ...wikis, selectedId: null, consultationId: null }, null],
  ])("%s", (_, coach, inUse, expected) => {
    expect(wikiToPrepare(coach, inUse)).toBe(expected);
  });
});
