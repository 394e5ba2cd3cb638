import { describe, expect, it } from "vitest";
import { asRecordingMirror, describeMirror } from "./mirror";
import { routeFromHash } from "./router";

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
    [{ isRecording: true, isPaused: false }, { isRecording: true, isPaused: false, duration: 0 }],
    [{ isRecording: "yes", isPaused: false, duration: 1 }, null],
    [{ isPaused: false, duration: 1 }, null],
    [[true, false, 3.5], null],
    [null, null],
    ["idle", null],
  ])("%j → %j", (value, expected) => {
    expect(asRecordingMirror(value)).toEqual(expected);
  });
});

describe("describeMirror", () => {
  it.each([
    [{ isRecording: false, isPaused: false, duration: 0 }, "idle"],
    [{ isRecording: false, isPaused: true, duration: 12 }, "idle"],
    [{ isRecording: true, isPaused: false, duration: 3.5 }, "recording 3.5s"],
    [{ isRecording: true, isPaused: false, duration: 0 }, "recording 0s"],
    [{ isRecording: true, isPaused: false, duration: 59.96 }, "recording 60s"],
    [{ isRecording: true, isPaused: true, duration: 12.25 }, "paused 12.3s"],
  ])("%j → %s", (mirror, text) => {
    expect(describeMirror(mirror)).toBe(text);
  });
});
