import { useEffect, useState } from "react";
import { useI18n } from "../i18n/i18n";
import type { RequestRecord } from "./types";

const PHASES: Record<string, string> = {
  evaluating: "fb.phase.evaluating",
  searching: "fb.phase.searching",
  reading: "fb.phase.reading",
  generating: "fb.phase.generating",
  complete: "fb.phase.complete",
  skipped: "fb.phase.skipped",
  cancelled: "fb.phase.cancelled",
  error: "fb.phase.error",
};

const DECISIONS: Record<string, string> = {
  wait: "fb.decision.wait",
  suggest: "fb.decision.suggest",
  research: "fb.decision.research",
};

const hasDetectorData = (r: RequestRecord) => r.actionProbability !== undefined || r.confidence !== undefined;

/** The activity of the detector and the runs, newest first. */
export function RequestFeedback({ requests }: { requests: readonly RequestRecord[] }) {
  const { t } = useI18n();
  const [showHistory, setShowHistory] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const running = requests.some((r) => r.finishedAt === undefined);

  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [running]);

  if (requests.length === 0) {
    return (
      <section className="coach-feedback" aria-label={t("fb.aria")}>
        <p className="coach-muted">{t("fb.empty")}</p>
      </section>
    );
  }
  const sorted = [...requests].sort((a, b) => b.startedAt - a.startedAt);
  const current = sorted.find((r) => r.finishedAt === undefined) ?? sorted[0]!;
  const name = (r: RequestRecord) => (r.kind === "decision" ? "JEV" : r.kind === "question" ? t("fb.name.question") : "Zazaduzud");
  const line = (r: RequestRecord) => t("fb.phaseLine", { name: name(r), phase: t(PHASES[r.phase] ?? r.phase) });
  const elapsed = (r: RequestRecord) => `${(Math.max(0, (r.finishedAt ?? now) - r.startedAt) / 1000).toFixed(1)} s`;
  const toggle = sorted.length > 1 || sorted.some(hasDetectorData);

  return (
    <section className="coach-feedback" aria-label={t("fb.aria")} data-testid="coach-feedback">
      <div className="coach-feedback-current" data-phase={current.phase}>
        <strong>{line(current)}</strong>
        <span>{current.message}</span>
        <span className="coach-muted">{elapsed(current)}</span>
      </div>
      {toggle && (
        <button type="button" className="link-button" onClick={() => setShowHistory((s) => !s)}>
          {showHistory ? t("fb.hideHistory") : sorted.length > 1 ? t("fb.viewHistory", { count: sorted.length }) : t("fb.viewDetails")}
        </button>
      )}
      {showHistory && (
        <ol className="coach-history">
          {sorted.slice(0, 24).map((r) => (
            <li key={r.id} data-phase={r.phase}>
              <div>
                <strong>{line(r)}</strong> <span className="coach-muted">{elapsed(r)}</span>
              </div>
              <div>{r.message}</div>
              {r.model && <div className="coach-muted">{r.model}</div>}
              {r.actionProbability !== undefined ? (
                <div className="coach-muted">
                  {t(r.decision && DECISIONS[r.decision] ? DECISIONS[r.decision]! : "fb.decision.action")}:{" "}
                  {Math.round(r.actionProbability * 100)} %
                </div>
              ) : (
                r.confidence !== undefined && (
                  <div className="coach-muted">{t("fb.confidence", { value: Math.round(r.confidence * 100) })}</div>
                )
              )}
              {r.actionThreshold !== undefined && r.decision !== "wait" && (
                <div className="coach-muted">{t("fb.threshold", { value: Math.round(r.actionThreshold * 100) })}</div>
              )}
              {r.inputTokens !== undefined && r.inputTokens !== null && (
                <div className="coach-muted">{t("fb.tokens", { input: r.inputTokens, output: r.outputTokens ?? "—" })}</div>
              )}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
