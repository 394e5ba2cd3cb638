import { describe, expect, it } from "vitest";
import type { Recording } from "../ipc";
import { t } from "../i18n/i18n";
import { recordingDay } from "./format";
import { mergeSettings } from "./settingsStore";
import { activeUtteranceIndex, fillSummaryTemplate, retitleSource, transcriptText } from "./transcript";
import { LOG_LIMIT, addLogEntry, logCopyText, recordingLog, type NewLogEntry } from "./transcriptionLog";

describe("recordingDay", () => {
  const now = new Date(2025, 2, 14, 9, 30);
  const at = (y: number, m: number, d: number, h = 12) => new Date(y, m, d, h).toISOString();
  it.each([
    ["earlier today", at(2025, 2, 14, 0), "en", { key: "sb.today" }],
    ["late yesterday", at(2025, 2, 13, 23), "en", { key: "sb.yesterday" }],
    ["three days ago", at(2025, 2, 11), "en", { key: "sb.daysAgo", n: 3 }],
    ["six days ago", at(2025, 2, 8), "en", { key: "sb.daysAgo", n: 6 }],
    ["a day in the future", at(2025, 2, 15), "en", { key: "sb.daysAgo", n: -1 }],
    ["eight days ago, in English", at(2025, 2, 6), "en", { text: "Mar 06" }],
    ["eight days ago, in Spanish", at(2025, 2, 6), "es", { text: "06 mar" }],
  ] as const)("%s", (_, date, locale, label) => {
    expect(recordingDay(date, now, locale)).toEqual(label);
  });
});

const base: Recording = { id: "r1", title: "Weekly", date: "2025-03-14T10:00:00+00:00", duration: 90, filePath: "/r/r1.wav", size: 10 };

describe("transcript text", () => {
  it.each([
    ["utterances with and without speaker", { utterances: [{ speaker: 0, start: 3725, end: 3730, text: "Hola" }, { start: 65, end: 70, text: "Bye" }] }, "[1:02:05] SP 0: Hola\n[1:05] Bye"],
    ["text only (a file transcription)", { transcription: "  plain text  ", utterances: [] }, "plain text"],
    ["neither", {}, ""],
  ])("%s", (_, extra, text) => {
    expect(transcriptText({ ...base, ...extra }, t)).toBe(text);
  });

  it.each([
    ["prefers the transcription, even empty", { transcription: "", utterances: [{ start: 0, end: 1, text: "x" }] }, ""],
    ["else joins the utterances", { utterances: [{ start: 0, end: 1, text: " a " }, { start: 1, end: 2, text: "b" }] }, "a  b"],
  ])("retitle source %s", (_, extra, source) => {
    expect(retitleSource({ ...base, ...extra })).toBe(source);
  });

  it("fills the summary template in order and keeps replacement patterns literal", () => {
    const filled = fillSummaryTemplate("{title}|{date}|{duration}|{transcript}|{title}", {
      title: "Q1 {date}",
      date: "3/14/2025",
      duration: "1:30",
      transcript: "costs $& more",
    });
    expect(filled).toBe("Q1 3/14/2025|3/14/2025|1:30|costs $& more|Q1 3/14/2025");
  });

  it.each([
    [12.1, 0],
    [12.3, -1],
    [12.5, 1],
    [9, -1],
  ])("at %s s the active utterance is %s", (position, index) => {
    const utterances = [
      { start: 10, end: 12, text: "a" },
      { start: 12.5, end: 14, text: "b" },
    ];
    expect(activeUtteranceIndex(utterances, position)).toBe(index);
  });
});

describe("transcription log", () => {
  const entry = (over: Partial<NewLogEntry> = {}): NewLogEntry => ({
    level: "info",
    source: "offline",
    service: "Deepgram",
    recordingId: "r1",
    model: "nova-3",
    language: "en",
    phase: "request",
    message: "Sending audio for transcription",
    ...over,
  });

  it("keeps the newest entries first, up to its limit", () => {
    let log = addLogEntry([], entry({ message: "first" }));
    for (let i = 0; i < LOG_LIMIT + 5; i++) log = addLogEntry(log, entry({ message: `n${i}` }));
    expect(log).toHaveLength(LOG_LIMIT);
    expect(log[0]!.message).toBe(`n${LOG_LIMIT + 4}`);
  });

  it("shows a recording its own entries and every live-transcription entry", () => {
    const log = [entry({ recordingId: "r2" }), entry({ recordingId: undefined, source: "streaming" }), entry(), entry({ recordingId: undefined })]
      .reduce((acc, e) => addLogEntry(acc, e), [] as ReturnType<typeof addLogEntry>);
    expect(recordingLog(log, "r1").map((e) => [e.recordingId, e.source])).toEqual([
      ["r1", "offline"],
      [undefined, "streaming"],
    ]);
  });

  it("copies as one block per entry with the recording's values as fallback", () => {
    const log = addLogEntry(addLogEntry([], entry({ details: "File: /r/r1.wav" })), entry({ level: "error", phase: "error", message: "boom", recordingTitle: "Other" }));
    const text = logCopyText(log, base, t, () => "DATE");
    expect(text).toBe(
      [
        "[DATE] ERROR offline/error\nRecording: Other\nFile: /r/r1.wav\nModel: nova-3\nLanguage: en\nMessage: boom",
        "[DATE] INFO offline/request\nRecording: Weekly\nFile: /r/r1.wav\nModel: nova-3\nLanguage: en\nMessage: Sending audio for transcription\nDetails:\nFile: /r/r1.wav",
      ].join("\n\n---\n\n"),
    );
  });
});

describe("mergeSettings", () => {
  it("replaces whole groups that the document has and keeps the other defaults", () => {
    const defaults = { recording: { saveRecording: true, autoTranscribe: true }, naming: { auto: true } };
    const merged = mergeSettings(defaults, { recording: { saveRecording: false }, meetingDetection: { enabled: false } });
    expect(merged).toEqual({ recording: { saveRecording: false }, naming: { auto: true }, meetingDetection: { enabled: false } });
    expect(mergeSettings(defaults, [])).toBe(defaults);
  });
});
