import type { Recording, Utterance } from "../ipc";
import { formatLength } from "../shell/clock";

type Translate = (key: string, params?: Record<string, string | number>) => string;

export function hasUtterances(recording: Recording): boolean {
  return (recording.utterances?.length ?? 0) > 0;
}

export function hasSpeaker(u: Utterance): u is Utterance & { speaker: number } {
  return typeof u.speaker === "number";
}

/**
 * The transcript as plain text: one "[m:ss] SP n: text" line per utterance, or
 * the stored transcription (a file transcription keeps text only).
 */
export function transcriptText(recording: Recording, t: Translate): string {
  if (hasUtterances(recording)) {
    return recording
      .utterances!.map((u) => {
        const speaker = hasSpeaker(u) ? ` ${t("transcript.speaker", { n: u.speaker })}:` : "";
        return `[${formatLength(u.start)}]${speaker} ${u.text}`;
      })
      .join("\n")
      .trim();
  }
  return (recording.transcription ?? "").trim();
}

/** The text a new title is asked for: the transcription when there is one, else the utterances. */
export function retitleSource(recording: Recording): string {
  if (recording.transcription != null) return recording.transcription.trim();
  return (recording.utterances ?? [])
    .map((u) => u.text)
    .join(" ")
    .trim();
}

export function fillSummaryTemplate(
  template: string,
  values: { title: string; date: string; duration: string; transcript: string },
): string {
  // Replacement functions, so that "$&" and the like in a transcript stay literal.
  return template
    .replaceAll("{title}", () => values.title)
    .replaceAll("{date}", () => values.date)
    .replaceAll("{duration}", () => values.duration)
    .replaceAll("{transcript}", () => values.transcript);
}

/** The utterance being heard: the first with start ≤ position ≤ end + 0.2 s. */
export function activeUtteranceIndex(utterances: Utterance[], position: number): number {
  return utterances.findIndex((u) => u.start <= position && position <= u.end + 0.2);
}
