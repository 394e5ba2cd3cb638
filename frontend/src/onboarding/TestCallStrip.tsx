import { useRef } from "react";
import { useI18n } from "../i18n/i18n";
import { useDialogFocus } from "../shell/dialogFocus";
import { TEST_SECONDS, type TestOutcome } from "./testCall";

export interface TestCallStripProps {
  phase: "test" | "result";
  starting: boolean;
  secondsLeft: number;
  waitingForZazaduzud: boolean;
  demoWiki: boolean;
  outcome: TestOutcome | null;
  onStop: () => void;
  onSkip: () => void;
  onRetry: () => void;
  /** The last recording is still being released: no new one may start yet. */
  captureBusy: boolean;
  onFinish: () => void;
  onOpenSettings: (section: "transcription" | "coach") => void;
}

/** The test call: a strip with the countdown while it records, then its result card. */
export function TestCallStrip(props: TestCallStripProps) {
  const { t } = useI18n();
  if (props.phase === "result") return <ResultCard {...props} />;

  if (props.starting) {
    return (
      <section className="ob-test-strip" aria-label={t("ob.steps.test")}>
        <div className="ob-test-text">
          <strong role="status">{t("ob.test.starting")}</strong>
          <span className="ob-note">{t("ob.test.allowMic")}</span>
        </div>
        <button type="button" className="button small" onClick={props.onSkip}>
          {t("ob.test.skip")}
        </button>
      </section>
    );
  }

  const left = Math.max(0, props.secondsLeft);
  return (
    <section className="ob-test-strip" aria-label={t("ob.steps.test")}>
      <div className="ob-test-text">
        <strong>{t("ob.test.title", { seconds: left })}</strong>
        <progress className="ob-test-progress" max={TEST_SECONDS} value={TEST_SECONDS - left} aria-label={t("ob.steps.test")} />
        {props.waitingForZazaduzud ? (
          <span role="status">{t("ob.test.waiting")}</span>
        ) : (
          <span>
            {t("ob.test.readAloud")} <q className="ob-phrase">{t(props.demoWiki ? "ob.test.phraseDemo" : "ob.test.phraseOwn")}</q>
          </span>
        )}
      </div>
      <button type="button" className="button small" onClick={props.onStop}>
        {t("ob.test.stop")}
      </button>
    </section>
  );
}

function ResultCard({ outcome, captureBusy, onRetry, onFinish, onSkip, onOpenSettings }: TestCallStripProps) {
  const { t, tp } = useI18n();
  const titleId = "ob-test-done-title";
  const failed = outcome === null || outcome.startFailed;
  const card = useRef<HTMLDivElement>(null);
  // The result takes the focus. Leaving it ends the setup for good, so only its buttons do;
  // Escape does nothing here.
  useDialogFocus(card);
  return (
    <div className="ob-backdrop">
      <div ref={card} className="ob-result" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId}>{t("ob.test.doneTitle")}</h2>
        {failed ? (
          <>
            <p>{t("ob.test.startFailed")}</p>
            <div className="ob-result-actions">
              <button type="button" className="button ghost" onClick={onSkip}>
                {t("ob.test.skip")}
              </button>
              <button type="button" className="button" data-tone="primary" disabled={captureBusy} onClick={onRetry}>
                {t("ob.test.retry")}
              </button>
            </div>
          </>
        ) : (
          <>
            <ul className="ob-result-lines">
              <li data-ok={outcome.words > 0}>
                {outcome.words > 0
                  ? tp("ob.test.okTranscript", outcome.words)
                  : outcome.sttFailure
                    ? t("ob.test.sttFailed", { ...outcome.sttFailure })
                    : t("ob.test.noTranscript")}
                {outcome.words === 0 && (
                  <button type="button" className="ob-link" onClick={() => onOpenSettings("transcription")}>
                    {t("ob.test.fixStt")}
                  </button>
                )}
              </li>
              <li data-ok={outcome.coachOn && outcome.suggestions > 0}>
                {!outcome.coachOn
                  ? t("ob.test.zazaduzudOff")
                  : outcome.suggestions > 0
                    ? tp("ob.test.okZazaduzud", outcome.suggestions)
                    : outcome.coachFailure
                      ? t("ob.test.zazaduzudFailed", { reason: outcome.coachFailure })
                      : t("ob.test.noZazaduzud")}
                {outcome.suggestions === 0 && (
                  <button type="button" className="ob-link" onClick={() => onOpenSettings("coach")}>
                    {t("ob.test.fixZazaduzud")}
                  </button>
                )}
              </li>
            </ul>
            <p className="ob-note">{t("ob.test.notSaved")}</p>
            <div className="ob-result-actions">
              <button type="button" className="button ghost" disabled={captureBusy} onClick={onRetry}>
                {t("ob.test.retry")}
              </button>
              <button type="button" className="button" data-tone="primary" onClick={onFinish}>
                {t("ob.test.finish")}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
