import { useEffect, useRef } from "react";
import type { Recording } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { formatMinutesSeconds } from "../shell/clock";
import { activeUtteranceIndex, hasSpeaker, hasUtterances } from "./transcript";

/** The transcript under the player: rows that seek when clicked, or the plain text. */
export function TranscriptView({
  recording,
  position,
  onSeek,
}: {
  recording: Recording;
  position: number;
  onSeek: (seconds: number) => void;
}) {
  const { t } = useI18n();
  const list = useRef<HTMLOListElement>(null);
  const utterances = recording.utterances ?? [];
  const active = activeUtteranceIndex(utterances, position);

  useEffect(() => {
    if (active < 0) return;
    list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  if (!hasUtterances(recording)) {
    // Kept read-only: nothing would store what is typed here.
    return (
      <section className="transcript" aria-label={t("transcript.label")}>
        <h3 className="section-label">{t("transcript.label")}</h3>
        <textarea
          className="transcript-text"
          readOnly
          value={recording.transcription ?? ""}
          placeholder={t("transcript.empty")}
          aria-label={t("transcript.label")}
        />
      </section>
    );
  }

  return (
    <section className="transcript">
      <h3 className="section-label">{t("transcript.label")}</h3>
      <ol ref={list} className="utterances" aria-label={t("transcript.label")}>
        {utterances.map((u, i) => (
          <li key={i} data-index={i} data-active={i === active || undefined} style={{ animationDelay: `${Math.min(0.35, i * 0.015)}s` }}>
            <button type="button" className="utterance" onClick={() => onSeek(u.start)}>
              <span className="utterance-time">{formatMinutesSeconds(u.start)}</span>
              {hasSpeaker(u) && <span className="speaker-tag">{t("transcript.speaker", { n: u.speaker })}</span>}
              <span className="utterance-text">{u.text}</span>
            </button>
          </li>
        ))}
      </ol>
    </section>
  );
}
