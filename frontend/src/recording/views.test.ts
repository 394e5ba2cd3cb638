import { beforeEach, describe, expect, it } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import type { TranscriptionLogEntry } from "../library/transcriptionLog";
import { formatLength, formatMinutesSeconds } from "../shell/clock";
import { formatTimer, liveLogCopyText, liveTranscriptCopyText } from "./liveText";
import { workspaceMode } from "./Workspace";

beforeEach(() => setLocale("en"));

describe("recording clocks", () => {
  it.each([
    [5, "0:05", "00:05", "00:05"],
    [3599, "59:59", "59:59", "59:59"],
    [3600, "1:00:00", "01:00:00", "60:00"],
    [3660, "1:01:00", "01:01:00", "61:00"],
    [12.9, "0:12", "00:12", "00:12"],
    [-3, "0:00", "00:00", "00:00"],
    [Number.NaN, "0:00", "00:00", "00:00"],
  ])("%s s: dock %s, live view %s, live bar %s", (seconds, dock, live, bar) => {
    expect(formatLength(seconds)).toBe(dock);
    expect(formatTimer(seconds)).toBe(live);
    expect(formatMinutesSeconds(seconds)).toBe(bar);
  });
});

describe("live transcript copy", () => {
  it.each([
    ["utterances, one speaker unknown", [{ speaker: 1, start: 5, end: 7, text: "Hello" }, { speaker: null, start: 3605, end: 3607, text: "Hi" }], "x", "[00:05] SP 1: Hello\n[01:00:05] Hi"],
    ["no utterances", [], "  the final text  ", "the final text"],
    ["nothing", [], "", ""],
  ])("with %s", (_, utterances, finalTranscript, copied) => {
    expect(liveTranscriptCopyText(utterances, finalTranscript, t)).toBe(copied);
  });

  it("copies the diagnostics entry by entry", () => {
    const entry = (level: TranscriptionLogEntry["level"], message: string, details?: string): TranscriptionLogEntry => ({
      id: message,
      createdAt: "2025-03-04T09:15:30.000Z",
      level,
      source: "streaming",
      service: "Deepgram",
      model: "nova-3",
      language: "es",
      phase: "connect",
      message,
      details,
    });
    const text = liveLogCopyText([entry("error", "closed", "code 1006"), entry("info", "open")], t, () => "4/3/2025, 9:15:30 AM");
    expect(text).toBe(
      [
        "[4/3/2025, 9:15:30 AM] ERROR connect",
        "Model: nova-3",
        "Language: es",
        "Message: closed",
        "Details:\ncode 1006",
        "---",
        "[4/3/2025, 9:15:30 AM] INFO connect",
        "Model: nova-3",
        "Language: es",
        "Message: open",
      ].join("\n"),
    );
  });
});

describe("workspace", () => {
  it.each([
    [true, false, "recording"],
    [true, true, "playback"],
    [false, true, "playback"],
    [false, false, "empty"],
  ] as const)("recording %s, a recording open %s: %s", (isRecording, selected, mode) => {
    expect(workspaceMode(isRecording, selected)).toBe(mode);
  });
});
