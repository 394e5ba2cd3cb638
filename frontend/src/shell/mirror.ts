import type { CoachSuggestionMirror, RecordingMirror } from "../ipc";

export const IDLE_MIRROR: RecordingMirror = { isRecording: false, isPaused: false, duration: 0 };

/** The widget's status key while recording: it names only the sources really captured. */
export function recordingStatusKey(audio: RecordingMirror["audio"]): string {
  switch (audio) {
    case "both":
      return "widget.recording";
    case "microphone":
      return "widget.recordingMic";
    case "system":
      return "widget.recordingSystem";
    default:
      return "widget.recordingNoSource";
  }
}

/** Reads a mirror from an event payload or command result; null when it is not one. */
export function asRecordingMirror(value: unknown): RecordingMirror | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const { isRecording, isPaused, duration, audio } = value as Record<string, unknown>;
  if (typeof isRecording !== "boolean" || typeof isPaused !== "boolean") return null;
  // The core writes a duration that is not finite as null.
  const seconds = typeof duration === "number" && Number.isFinite(duration) ? duration : 0;
  const mirror: RecordingMirror = { isRecording, isPaused, duration: seconds };
  if (audio === "both" || audio === "microphone" || audio === "system" || audio === "none") mirror.audio = audio;
  return mirror;
}

/** The first two well-formed suggestions of a list; null when the value is no list. */
export function asSuggestions(value: unknown): CoachSuggestionMirror[] | null {
  if (value === null) return [];
  if (!Array.isArray(value)) return null;
  return value
    .filter(
      (s): s is CoachSuggestionMirror =>
        typeof s === "object" && s !== null && typeof s.id === "string" && typeof s.text === "string",
    )
    .slice(0, 2)
    .map((s) => ({ id: s.id, text: s.text, createdAt: Number(s.createdAt) || 0, status: String(s.status ?? "") }));
}

/** The event the main window sends every window when a start it was asked for failed. */
export const START_FAILED_EVENT = "recording:start-failed";

/** The reason carried by a start-failed payload; null when it carries none. */
export function asStartFailure(value: unknown): string | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const { message } = value as Record<string, unknown>;
  return typeof message === "string" && message.trim() !== "" ? message : null;
}
