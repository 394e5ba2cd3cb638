import type { RecordingMirror } from "../ipc";

export const IDLE_MIRROR: RecordingMirror = { isRecording: false, isPaused: false, duration: 0 };

/** Reads a mirror from an event payload or command result; null when it is not one. */
export function asRecordingMirror(value: unknown): RecordingMirror | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const { isRecording, isPaused, duration } = value as Record<string, unknown>;
  if (typeof isRecording !== "boolean" || typeof isPaused !== "boolean") return null;
  // The core writes a duration that is not finite as null.
  const seconds = typeof duration === "number" && Number.isFinite(duration) ? duration : 0;
  return { isRecording, isPaused, duration: seconds };
}

/** Short text for a mirror, e.g. "recording 3.5s", "paused 12s", "idle". */
export function describeMirror(mirror: RecordingMirror): string {
  if (!mirror.isRecording) return "idle";
  const seconds = Math.round(Math.max(0, mirror.duration) * 10) / 10;
  return `${mirror.isPaused ? "paused" : "recording"} ${seconds}s`;
}
