import { describe, expect, it } from "vitest";
import { splitIntoBullets } from "./bullets";
import { formatLength, formatMinutesSeconds } from "./clock";

describe("splitIntoBullets", () => {
  const long = "This sentence is the first of a long answer. Is it the second one? Yes! And a fourth follows here, long enough to pass the limit.";
  it.each([
    ["blank text", "   \n ", []],
    ["hyphen list", "- one\n- two\n- three\n- four", ["one", "two", "three", "four"]],
    ["numbered list with CRLF", "1. Ask about budget\r\n2. Confirm the date", ["Ask about budget", "Confirm the date"]],
    ["bullet characters and stars", "• first\n* second\n\n", ["first", "second"]],
    ["a hyphen inside a word makes a one-line list", `A well-known ${"x".repeat(200)}. Next sentence.`, [`A well-known ${"x".repeat(200)}. Next sentence.`]],
    ["short plain text", "Ask them about the budget", ["Ask them about the budget"]],
    ["long plain text splits into sentences", long.replaceAll("-", " "), [
      "This sentence is the first of a long answer.",
      "Is it the second one?",
      "Yes!",
      "And a fourth follows here, long enough to pass the limit.",
    ]],
  ])("%s", (_, text, bullets) => {
    expect(splitIntoBullets(text)).toEqual(bullets);
  });

  it("keeps a plain text under 120 characters whole", () => {
    const text = "Is this the end? It is. " + "a".repeat(60);
    expect(text.length).toBeLessThan(120);
    expect(splitIntoBullets(text)).toEqual([text.trim()]);
  });
});

describe("clock forms", () => {
  it.each([
    [0, "00:00", "0:00"],
    [12, "00:12", "0:12"],
    [59.999, "00:59", "0:59"],
    [429, "07:09", "7:09"],
    [3600, "60:00", "1:00:00"],
    [3725, "62:05", "1:02:05"],
    [4503, "75:03", "1:15:03"],
    [6000, "100:00", "1:40:00"],
    [-3, "00:00", "0:00"],
    [Number.NaN, "00:00", "0:00"],
  ])("%s s → %s and %s", (seconds, minutesSeconds, length) => {
    expect(formatMinutesSeconds(seconds)).toBe(minutesSeconds);
    expect(formatLength(seconds)).toBe(length);
  });
});
