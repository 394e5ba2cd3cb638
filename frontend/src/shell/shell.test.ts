import { describe, expect, it } from "vitest";
import { asRecordingMirror, asSuggestions } from "./mirror";
import { routeFromHash } from "./router";
import { isApplePlatform } from "./platformInfo";

describe("routeFromHash", () => {
  it.each([
    ["", "/"],
    ["#", "/"],
    ["#/", "/"],
    ["#/widget", "/widget"],
    ["#/widget?from=tray", "/widget"],
    ["#/elsewhere", "/elsewhere"],
  ])("%j → %s", (hash, route) => {
    expect(routeFromHash(hash)).toBe(route);
  });
});

describe("asRecordingMirror", () => {
  it.each([
    [{ isRecording: true, isPaused: false, duration: 3.5 }, { isRecording: true, isPaused: false, duration: 3.5 }],
    [{ isRecording: true, isPaused: true, duration: 5, audioMode: "mic" }, { isRecording: true, isPaused: true, duration: 5 }],
    [{ isRecording: true, isPaused: false, duration: null }, { isRecording: true, isPaused: false, duration: 0 }],
    [{ isRecording: true, isPaused: false, duration: 1, audio: "microphone" }, { isRecording: true, isPaused: false, duration: 1, audio: "microphone" }],
    [{ isRecording: true, isPaused: false, duration: 1, audio: "mic" }, { isRecording: true, isPaused: false, duration: 1 }],
    [{ isRecording: "yes", isPaused: false, duration: 1 }, null],
    [{ isPaused: false, duration: 1 }, null],
    [[true, false, 3.5], null],
    [null, null],
  ])("%j → %j", (value, expected) => {
    expect(asRecordingMirror(value)).toEqual(expected);
  });
});

describe("asSuggestions", () => {
  const s = (id: string) => ({ id, text: `idea ${id}`, createdAt: 10, status: "complete" });
  it.each([
    ["null counts as an empty list", null, []],
    ["only the first two are kept", [s("a"), s("b"), s("c")], [s("a"), s("b")]],
    ["not a list", { id: "a" }, null],
  ])("%s", (_, value, expected) => {
    expect(asSuggestions(value)).toEqual(expected);
  });
});

describe("isApplePlatform", () => {
  it.each([
    ["MacIntel", "Mozilla/5.0 (Macintosh)", true],
    ["", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", true],
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", false],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", false],
  ])("%s / %s → %s", (platform, userAgent, apple) => {
    expect(isApplePlatform({ platform, userAgent })).toBe(apple);
  });
});
