import { useId, useSyncExternalStore } from "react";
import { AlertTriangle } from "lucide-react";
import { useI18n } from "../../i18n/i18n";
import { formatPublished, formatSize } from "./format";
import type { UpdateController } from "./updateController";

export interface UpdatesPanelProps {
  controller: UpdateController;
  /** A reservation is held or a recording runs. */
  captureBusy: boolean;
  captureReleasePending: boolean;
  captureAbortPending: boolean;
  onRetryCaptureRelease?: () => void;
}

const PHASE_TEXT = { downloading: "upd.downloading", verifying: "upd.verifying", installing: "upd.installing" } as const;

/** Update check and install, with the capture lock's warning when it got stuck. */
export function UpdatesPanel({
  controller,
  captureBusy,
  captureReleasePending,
  captureAbortPending,
  onRetryCaptureRelease,
}: UpdatesPanelProps) {
  const { t, locale } = useI18n();
  const { phase, status, release, progress, error, operation } = useSyncExternalStore(
    controller.subscribe,
    controller.getState,
  );
  const headingId = useId();
  const installRunning = controller.isInstalling;
  const unverifiable = release?.canVerify === false;
  const canInstall =
    status?.canInstall === true &&
    phase === "available" &&
    release?.available === true &&
    !unverifiable &&
    !captureBusy &&
    !installRunning;

  return (
    <section className="upd-panel" aria-labelledby={headingId}>
      <div className="upd-head">
        <div>
          <h4 id={headingId}>{t("upd.title")}</h4>
          <p className="set-hint">{t("upd.subtitle")}</p>
        </div>
        {status && <span className="mono upd-current">v{status.currentVersion}</span>}
      </div>

      {phase === "loading" && <p className="upd-line">{t("upd.loading")}</p>}

      {captureReleasePending && (
        <div className="upd-warning" role="alert">
          <AlertTriangle size={16} aria-hidden />
          <p>{captureAbortPending ? t("upd.release.abortFailed") : t("upd.release.lockActive")}</p>
          {onRetryCaptureRelease && (
            <button type="button" className="button small" disabled={installRunning} onClick={onRetryCaptureRelease}>
              {captureAbortPending ? t("upd.release.retryDiscard") : t("upd.release.retryRelease")}
            </button>
          )}
        </div>
      )}

      {status && (
        <div className="upd-body">
          <div>
            <button
              type="button"
              className="button"
              disabled={operation === "checking" || installRunning}
              onClick={() => void controller.checkForUpdates()}
            >
              {operation === "checking" ? t("upd.checking") : t("upd.check")}
            </button>
          </div>
          {phase === "idle" && <p className="upd-line">{t("upd.selectCheck")}</p>}
          {phase === "checking" && <p className="upd-line">{t("upd.queryingPrivate")}</p>}
          {phase === "current" && <p className="upd-line">{t("upd.current")}</p>}
          {phase === "available" && release && (
            <div className="upd-release">
              <p className="upd-version">{t("upd.newVersion", { version: release.version ?? "" })}</p>
              {release.publishedAt !== undefined && (
                <p className="set-hint">{t("upd.published", { date: formatPublished(release.publishedAt, locale) })}</p>
              )}
              {release.notes !== undefined && (
                <div className="upd-notes" role="region" aria-label={t("upd.notesAria")} tabIndex={0}>
                  {release.notes}
                </div>
              )}
              {unverifiable && (
                <p className="upd-caution" role="note">
                  {t("upd.cannotVerify")}
                </p>
              )}
              {captureBusy && !unverifiable && <p className="upd-caution">{t("upd.finishCapture")}</p>}
              <div>
                <button
                  type="button"
                  className="button"
                  data-tone="primary"
                  disabled={!canInstall}
                  onClick={() => void controller.install()}
                >
                  {installRunning ? t("upd.installingShort") : t("upd.install")}
                </button>
              </div>
            </div>
          )}
          {(phase === "downloading" || phase === "verifying" || phase === "installing") && (
            <div className="upd-progress" role="status">
              <p>{t(PHASE_TEXT[phase])}</p>
              {progress?.total !== undefined && progress.total > 0 ? (
                <>
                  <progress value={progress.downloaded} max={progress.total} aria-label={t(PHASE_TEXT[phase])} />
                  <p className="set-hint">
                    {t("upd.progress", { done: formatSize(progress.downloaded), total: formatSize(progress.total) })}
                  </p>
                </>
              ) : (
                phase === "downloading" && <progress aria-label={t(PHASE_TEXT[phase])} />
              )}
            </div>
          )}
        </div>
      )}

      {error !== null && (
        <p className="upd-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
