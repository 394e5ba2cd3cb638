import type { Recording } from "../ipc";

export type LogLevel = "info" | "success" | "error";

export interface TranscriptionLogEntry {
  id: string;
  /** ISO 8601. */
  createdAt: string;
  level: LogLevel;
  /** "offline" for file transcriptions, "streaming" for live transcription. */
  source: "offline" | "streaming";
  /** The service that did the work, as the user knows it ("Deepgram", "Parlova Cloud", …). */
  service: string;
  recordingId?: string;
  recordingTitle?: string;
  filePath?: string;
  model: string;
  language: string;
  phase: string;
  message: string;
  details?: string;
}

export const LOG_LIMIT = 80;

export type NewLogEntry = Omit<TranscriptionLogEntry, "id" | "createdAt">;

/** The log with the new entry in front, cut to its limit. */
export function addLogEntry(log: TranscriptionLogEntry[], entry: NewLogEntry, now = new Date()): TranscriptionLogEntry[] {
  const full: TranscriptionLogEntry = { ...entry, id: crypto.randomUUID(), createdAt: now.toISOString() };
  return [full, ...log].slice(0, LOG_LIMIT);
}

/** A recording's own entries plus those of live transcription, which belong to every recording. */
export function recordingLog(log: TranscriptionLogEntry[], recordingId: string): TranscriptionLogEntry[] {
  return log.filter((e) => e.recordingId === recordingId || (e.recordingId === undefined && e.source === "streaming"));
}

type Translate = (key: string, params?: Record<string, string | number>) => string;

/** The log as text for a bug report. */
export function logCopyText(
  entries: TranscriptionLogEntry[],
  recording: Recording,
  t: Translate,
  formatDateTime: (iso: string) => string,
): string {
  return entries
    .map((e) => {
      const lines = [
        `[${formatDateTime(e.createdAt)}] ${e.level.toUpperCase()} ${e.source}/${e.phase}`,
        t("pb.log.recording", { value: e.recordingTitle ?? recording.title }),
        t("pb.log.file", { value: e.filePath ?? recording.filePath }),
        t("recv.log.model", { value: e.model }),
        t("recv.log.language", { value: e.language }),
        t("recv.log.message", { value: e.message }),
      ];
      if (e.details) lines.push(t("recv.log.details", { value: e.details }));
      return lines.join("\n");
    })
    .join("\n\n---\n\n");
}
