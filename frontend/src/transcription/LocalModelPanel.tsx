import { useEffect, useState } from "react";
import { localSttApi, type LocalSttProgress, type LocalSttStatus } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { speechModelErrorText } from "./speechModelErrors";
import "./transcription.css";

/** 148 MB, 1.2 GB. */
export function formatModelSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

export function progressPercent(progress: LocalSttProgress | null, key: string): number {
  if (!progress || progress.model !== key || !(progress.total > 0)) return 0;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}

/** The local speech models: what is installed, what this computer should use, download and removal. */
export function LocalModelPanel({ onStatus }: { onStatus?: (status: LocalSttStatus | null) => void }) {
  const { t } = useI18n();
  const [status, setStatus] = useState<LocalSttStatus | null>(null);
  const [progress, setProgress] = useState<LocalSttProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  const reload = () =>
    localSttApi.status().then(
      (s) => {
        setStatus(s);
        onStatus?.(s);
      },
      () => {},
    );

  useEffect(() => {
    void reload();
    let stop: (() => void) | null = null;
    let gone = false;
    void localSttApi.onProgress((p) => setProgress(p)).then((fn) => {
      if (gone) fn();
      else stop = fn;
    });
    return () => {
      gone = true;
      stop?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const label = (key: string) => t(`local.model.${key}`);

  const download = async (key: string) => {
    setError(null);
    setProgress({ model: key, downloaded: 0, total: 0 });
    setStatus((s) => s && { ...s, models: s.models.map((m) => (m.key === key ? { ...m, downloading: true } : m)) });
    try {
      await localSttApi.download(key);
    } catch (err) {
      setError(t("local.error.downloadFailed", { error: speechModelErrorText(err) }));
    } finally {
      setProgress(null);
      void reload();
    }
  };

  const remove = async (key: string) => {
    setError(null);
    try {
      await localSttApi.remove(key);
    } catch (err) {
      setError(speechModelErrorText(err));
    } finally {
      void reload();
    }
  };

  const recommended = status?.models.find((m) => m.recommended);
  return (
    <section className="tr-local" aria-label={t("local.title")}>
      <h4>{t("local.title")}</h4>
      <p className="set-hint">{t("local.desc")}</p>
      {status && !status.engineAvailable && <p className="tr-error">{t("local.noEngine")}</p>}
      {recommended && <p className="set-hint">{t("local.recommendedFor", { model: label(recommended.key) })}</p>}
      {status && status.activeModel === null && <p className="set-hint">{t("local.noModelHint")}</p>}
      <ul className="tr-models">
        {(status?.models ?? []).map((m) => {
          const percent = progressPercent(progress, m.key);
          return (
            <li key={m.key} className="tr-model" data-model={m.key}>
              <div className="tr-model-text">
                <span className="set-label">{label(m.key)}</span>
                {m.recommended && <span className="tr-badge">{t("local.badge.recommended")}</span>}
                {m.installed && <span className="tr-badge tr-badge-ok">{t("local.badge.installed")}</span>}
                <p className="set-hint">{t("local.size", { size: formatModelSize(m.sizeBytes) })}</p>
              </div>
              {m.installed ? (
                <button type="button" className="button small" onClick={() => void remove(m.key)}>
                  {t("local.remove")}
                </button>
              ) : (
                <button type="button" className="button small" disabled={m.downloading} onClick={() => void download(m.key)}>
                  {m.downloading ? t("local.downloading", { model: `${percent}%` }) : t("local.download")}
                </button>
              )}
              {m.downloading && (
                <div role="progressbar" aria-label={t("local.downloading", { model: label(m.key) })} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} className="tr-progress">
                  <span style={{ width: `${percent}%` }} />
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {error && <p className="tr-error">{error}</p>}
      <p className="set-hint">{t("local.liveNote")}</p>
    </section>
  );
}
