import { useState } from "react";
import { ChevronDown, ChevronUp, Copy } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { cardTime, previewText } from "./answer";
import { FormattedAnswer } from "./FormattedAnswer";
import type { SuggestionCardData } from "./types";

export const STATUS_LABELS: Record<string, string> = {
  streaming: "rec.status.streaming",
  complete: "rec.status.complete",
  superseded: "rec.status.superseded",
  cancelled: "rec.status.cancelled",
  timeout: "rec.status.timeout",
  error: "rec.status.error",
};

export function copyText(text: string): void {
  navigator.clipboard?.writeText(text).catch(() => {});
}

export function SuggestionCard({
  suggestion,
  isLatest,
  defaultExpanded,
}: {
  suggestion: SuggestionCardData;
  isLatest: boolean;
  defaultExpanded: boolean;
}) {
  const { t } = useI18n();
  const [expanded, setExpanded] = useState(defaultExpanded);
  const time = cardTime(suggestion.createdAt);
  const preview = previewText(suggestion.text);
  const blank = suggestion.text.trim() === "";
  return (
    <article className="coach-card" data-status={suggestion.status} data-testid="coach-card" data-run-id={suggestion.id}>
      <header className="coach-card-head">
        <time title={t("rec.atTime", { time })}>{time}</time>
        <span className="coach-card-status">{t(STATUS_LABELS[suggestion.status] ?? "rec.status.error")}</span>
        {isLatest && <span className="coach-card-latest">{t("rec.latest")}</span>}
        <button
          type="button"
          className="icon-button"
          aria-label={t("rec.copyAria", { time })}
          title={t("rec.copyTitle")}
          disabled={blank}
          onClick={() => copyText(suggestion.text)}
        >
          <Copy size={13} aria-hidden />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={t(expanded ? "rec.collapseAria" : "rec.expandAria", { time })}
          title={t(expanded ? "rec.collapseTitle" : "rec.expandTitle")}
          aria-expanded={expanded}
          onClick={() => setExpanded((e) => !e)}
        >
          {expanded ? <ChevronUp size={13} aria-hidden /> : <ChevronDown size={13} aria-hidden />}
        </button>
      </header>
      {expanded && !blank ? (
        <FormattedAnswer text={suggestion.text} sources={suggestion.sources} />
      ) : (
        <p className="coach-card-preview">
          {preview !== "" ? preview : t(suggestion.status === "streaming" ? "rec.preparing" : "rec.noContent")}
        </p>
      )}
    </article>
  );
}
