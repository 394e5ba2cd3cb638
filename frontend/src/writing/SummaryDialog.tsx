import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Check, ClipboardCopy, Loader2, RefreshCw, Sparkles, X } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { formatLength } from "../shell/clock";
import { useDialogFocus } from "../shell/dialogFocus";
import { hasTranscriptText, type SummaryDialogState } from "./summaryFlow";
import { SummaryMarkdown } from "./SummaryMarkdown";
import "../styles/writing.css";

export interface SummaryDialogProps {
  state: SummaryDialogState;
  onClose: () => void;
  onGenerate: () => void;
}


const localeTag = (locale: string) => (locale === "es" ? "es-ES" : "en-US");

/** The meeting summary: offer, progress, error with retry, or the summary itself. */
export function SummaryDialog(props: SummaryDialogProps) {
  if (!props.state.isOpen || !props.state.recording) return null;
  return createPortal(<OpenSummaryDialog {...props} />, document.body);
}

function OpenSummaryDialog({ state, onClose, onGenerate }: SummaryDialogProps) {
  const { t, locale } = useI18n();
  const dialog = useRef<HTMLDivElement>(null);
  const [copied, setCopied] = useState(false);
  const recording = state.recording!;

  // Escape closes it wherever the focus went (the pressed button may be gone by now).
  useDialogFocus(dialog, { onEscape: onClose, initialFocus: () => dialog.current });

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), 1600);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const date = new Date(recording.date);
  const dateText = Number.isNaN(date.getTime())
    ? recording.date
    : date.toLocaleString(localeTag(locale), { day: "2-digit", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" });
  const head = [recording.title, dateText, recording.duration > 0 ? formatLength(recording.duration) : null].filter(Boolean).join(" · ");

  const summary = state.summary;
  const created = summary?.createdAt ? new Date(summary.createdAt) : null;
  const createdText =
    created && !Number.isNaN(created.getTime())
      ? t("sum.generatedAt", {
          date: created.toLocaleString(localeTag(locale), { day: "2-digit", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" }),
        })
      : t("sum.saved");

  const copy = () => {
    if (!summary) return;
    navigator.clipboard.writeText(summary.content).then(
      () => setCopied(true),
      (err: unknown) => console.error("[summary] copy failed:", err),
    );
  };

  const body = () => {
    switch (state.mode) {
      case "prompt":
        return (
          <div className="summary-state">
            <p>{t("sum.promptText")}</p>
            <button type="button" className="button primary" onClick={onGenerate}>
              <Sparkles size={15} aria-hidden />
              {t("sum.generate")}
            </button>
          </div>
        );
      case "transcribing":
      case "generating":
        return (
          <div className="summary-state" role="status">
            <Loader2 size={22} className="spin" aria-hidden />
            <strong>{t(state.mode === "transcribing" ? "sum.transcribing" : "sum.generating")}</strong>
            <p>{t(state.mode === "transcribing" ? "sum.transcribingHint" : "sum.generatingHint")}</p>
          </div>
        );
      case "error":
        return (
          <div className="summary-state" role="alert">
            <span className="summary-error-mark" aria-hidden>
              !
            </span>
            <strong>{t("sum.errorTitle")}</strong>
            <p className="summary-error">{state.error || t("sum.unknownError")}</p>
            <button type="button" className="button" onClick={onGenerate}>
              {t("sum.retry")}
            </button>
          </div>
        );
      case "display":
        if (!summary || summary.content === "") return null;
        return (
          <>
            <div className="summary-meta">
              <span>{createdText}</span>
              <span>{summary.model ? `${summary.provider} · ${summary.model}` : summary.provider}</span>
            </div>
            <SummaryMarkdown text={summary.content} />
            <div className="summary-actions">
              <button type="button" className="button small" onClick={copy}>
                {copied ? <Check size={14} aria-hidden /> : <ClipboardCopy size={14} aria-hidden />}
                {t(copied ? "sum.copied" : "sum.copy")}
              </button>
              <button type="button" className="button small" onClick={onGenerate}>
                <RefreshCw size={14} aria-hidden />
                {t("sum.regenerate")}
              </button>
            </div>
          </>
        );
    }
  };

  // A file transcription keeps text without utterances: that is transcribed too.
  const transcribed = hasTranscriptText(recording);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={dialog}
        className="summary-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={t("sum.aria")}
        tabIndex={-1}
      >
        <header className="summary-head">
          <div>
            <h2>{t("sum.title")}</h2>
            <p className="summary-sub">{head}</p>
          </div>
          <button type="button" className="icon-button" aria-label={t("common.close")} onClick={onClose}>
            <X size={16} aria-hidden />
          </button>
        </header>
        <div className="summary-body" data-mode={state.mode}>
          {body()}
        </div>
        <footer className="summary-foot">
          <span>{t(transcribed ? "sum.transcribed" : "sum.notTranscribed")}</span>
          <span>{t("sum.escToClose")}</span>
        </footer>
      </div>
    </div>
  );
}
