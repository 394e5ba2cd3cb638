import type { Utterance } from "../ipc";
import type { TranscriptionLogEntry } from "../library/transcriptionLog";

type Translate = (key: string, params?: Record<string, string | number>) => string;

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

/** The live view's clock: HH:MM:SS from one hour on, else MM:SS. */
export function formatTimer(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${pad2(h)}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

function knownSpeaker(u: Utterance): u is Utterance & { speaker: number } {
  return typeof u.speaker === "number" && Number.isFinite(u.speaker);
}

/** The speaker's tag: "SP 2", or "?" when nobody knows who spoke. */
export function speakerTag(u: Utterance, t: Translate): string {
  return knownSpeaker(u) ? t("transcript.speaker", { n: u.speaker }) : "?";
}

/** What "Copy transcript" puts on the clipboard: confirmed text only, never the interim tail. */
export function liveTranscriptCopyText(utterances: Utterance[], finalTranscript: string, t: Translate): string {
  if (utterances.length === 0) return finalTranscript.trim();
  return utterances
    .map((u) => {
      const who = knownSpeaker(u) ? ` ${t("transcript.speaker", { n: u.speaker })}:` : "";
      return `[${formatTimer(u.start)}]${who} ${u.text}`;
    })
    .join("\n")
    .trim();
}

/** The live transcription log as text for a bug report. */
export function liveLogCopyText(entries: TranscriptionLogEntry[], t: Translate, formatDateTime: (iso: string) => string): string {
  return entries
    .map((e) => {
      const lines = [
        `[${formatDateTime(e.createdAt)}] ${e.level.toUpperCase()} ${e.phase}`,
        t("recv.log.model", { value: e.model }),
        t("recv.log.language", { value: e.language }),
        t("recv.log.message", { value: e.message }),
      ];
      if (e.details) lines.push(t("recv.log.details", { value: e.details }));
      return lines.join("\n");
    })
    .join("\n---\n");
}
