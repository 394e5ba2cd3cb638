import { useCallback, useEffect, useRef, useState } from "react";
import { Cpu, Gauge, Loader2, Trash2 } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { ConfirmDialog } from "../shell/ConfirmDialog";
import { useCoreEvent } from "../shell/useCoreEvent";
import {
  DEFAULT_LOCAL_MODEL,
  engineApi,
  type BenchmarkResult,
  type EngineProgress,
  type EngineStatus,
  type InstalledModel,
  type RuntimeInfo,
} from "./engineApi";
import { errorText } from "../shell/plainErrors";
import { formatEngineBytes, progressPercent } from "./format";
import { engineRunErrorText, installErrorText } from "./installErrors";
import { engineProgressText } from "./progressText";
import { ModelBrowser } from "./ModelBrowser";
import "./engine.css";

export interface EnginePanelProps {
  /** The local service's configured model, or nothing for the default. */
  preferredModel?: string | null;
  /** Writes a chosen model into the local service's settings. */
  onModelChange: (model: string) => void;
}

type Busy = null | "install" | "pull" | "warmup" | "start";

/** The engine lists a bare name with its default tag. */
const withTag = (name: string) => (name.includes(":") ? name : `${name}:latest`);

/** Installs, starts and stops the built-in engine and manages its models. */
export function EnginePanel({ preferredModel, onModelChange }: EnginePanelProps) {
  const { t } = useI18n();
  const preferred = preferredModel || DEFAULT_LOCAL_MODEL;
  const [status, setStatus] = useState<EngineStatus | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [progress, setProgress] = useState<EngineProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  // What the last Stop did to an engine Parlova did not start.
  const [notice, setNotice] = useState<string | null>(null);
  const [runtime, setRuntime] = useState<RuntimeInfo | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [installed, setInstalled] = useState<InstalledModel[]>([]);
  // The installed list came from the running engine (not an empty stand-in for a failure).
  const [listed, setListed] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [benchmarking, setBenchmarking] = useState<string | null>(null);
  const [bench, setBench] = useState<BenchmarkResult | null>(null);
  const [confirming, setConfirming] = useState<InstalledModel | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  /** Reads the engine's state into the panel; what it read, or null when it read nothing. */
  const refresh = useCallback(async (): Promise<{ status: EngineStatus; runtime: RuntimeInfo | null } | null> => {
    try {
      const s = await engineApi.status();
      if (!live.current) return null;
      setStatus(s);
      if (s.state === "running") {
        const [info, models] = await Promise.all([
          engineApi.runtimeInfo().catch(() => null),
          engineApi.installedModels().catch(() => null),
        ]);
        if (!live.current) return null;
        setRuntime(info);
        setInstalled(models ?? []);
        setListed(models !== null);
        return { status: s, runtime: info };
      }
      setRuntime(null);
      setInstalled([]);
      setListed(false);
      return { status: s, runtime: null };
    } catch (err) {
      if (live.current) setError(errorText(err));
      return null;
    }
  }, []);

  const begin = () => {
    setError(null);
    setNotice(null);
  };

  useEffect(() => {
    void refresh();
  }, [refresh]);
  const lastLabel = useRef<string | null>(null);
  const storeProgress = useCallback((payload: unknown) => {
    const next = payload as EngineProgress;
    // The engine's own label, once per step, for whoever reads the console.
    if (next.label !== lastLabel.current) console.info("[engine] progress:", next.label);
    lastLabel.current = next.label;
    setProgress(next);
  }, []);
  useCoreEvent("engine:progress", storeProgress);
  useCoreEvent("engine:model-progress", storeProgress);

  const install = async () => {
    begin();
    setBusy("install");
    setProgress(null);
    try {
      await engineApi.install();
      await refresh();
    } catch (err) {
      setError(installErrorText(err));
    } finally {
      setBusy(null);
      setProgress(null);
    }
  };

  const download = async () => {
    begin();
    setBusy("pull");
    setProgress(null);
    try {
      await engineApi.start();
      await engineApi.pullModel(preferred);
      await engineApi.setModel(preferred);
      setBusy("warmup");
      try {
        await engineApi.warmup(preferred);
      } catch (err) {
        console.warn("warmup failed (non-fatal):", err);
      }
      await refresh();
    } catch (err) {
      setError(engineRunErrorText(err, t("eng.err.pullFailed")));
    } finally {
      setBusy(null);
      setProgress(null);
    }
  };

  const warmup = async () => {
    begin();
    setBusy("warmup");
    try {
      await engineApi.warmup(preferred);
      await refresh();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };

  const start = async () => {
    begin();
    setBusy("start");
    try {
      await engineApi.start();
      await refresh();
    } catch (err) {
      setError(engineRunErrorText(err, t("eng.err.startFailed")));
    } finally {
      setBusy(null);
    }
  };

  const stop = async () => {
    // An engine Parlova did not start only gives its models back: it keeps running, and the
    // panel says whether the models really left its memory.
    const theirs = status?.state === "running" && status.startedByParlova === false;
    setNotice(null);
    try {
      await engineApi.stop();
    } catch (err) {
      setError(errorText(err));
    }
    const after = await refresh();
    if (!theirs || !live.current || after?.status.state !== "running") return;
    if (!after.runtime) setNotice(t("eng.stopUserUnknown"));
    else if (after.runtime.model) setNotice(t("eng.stopUserKept", { model: after.runtime.model }));
    else setNotice(t("eng.stoppedUser"));
  };

  const test = async (name: string) => {
    begin();
    setBenchmarking(name);
    const placeholder = { model: name, firstTokenMs: 0, totalMs: 0, tokenCount: 0, tokensPerSec: 0 };
    setBench({ ...placeholder, output: t("eng.runningBench") });
    try {
      const result = await engineApi.benchmark(name);
      if (live.current) setBench(result);
    } catch (err) {
      const text = errorText(err);
      setError(text);
      setBench({ ...placeholder, output: `⚠ ${text}` });
    } finally {
      setBenchmarking(null);
    }
  };

  const remove = async (model: InstalledModel) => {
    setConfirming(null);
    begin();
    setDeleting(model.name);
    try {
      await engineApi.deleteModel(model.name);
      await refresh();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setDeleting(null);
    }
  };

  if (!status) return <div className="engine-panel">{t("eng.loading")}</div>;

  const step = progress && engineProgressText(progress);
  // A bar only for the steps whose bytes are a download's own.
  const percent = step?.bytes ? progressPercent(progress) : null;
  const running = status.state === "running" ? status : null;
  const external = running?.startedByParlova === false;
  const ended = status.state === "installed" && status.stoppedUnexpectedly === true;
  // Known only while the engine runs and its list has arrived.
  const preferredMissing = running !== null && listed && !installed.some((m) => withTag(m.name) === withTag(preferred));
  const shownModel = runtime?.model ?? running?.model ?? null;
  const totalSize = installed.reduce((sum, m) => sum + m.sizeBytes, 0);

  return (
    <div className="engine-panel" data-state={status.state}>
      <div className="engine-status">
        <strong>{t("eng.title")}</strong>
        <div className="engine-status-line">
          {status.state === "notInstalled" && <span>{t("eng.notInstalled")}</span>}
          {status.state === "installed" && <span>{t("eng.installedNone")}</span>}
          {running && (
            <>
              <span className="engine-running">{t("eng.running")}</span> <span>{t("eng.port", { port: running.port })}</span>
              {shownModel && <span> · {shownModel}</span>}
              {runtime && runtime.gpuMode !== "idle" && (
                <span className="engine-pill" data-mode={runtime.gpuMode} title={runtime.diagnostic}>
                  {runtime.gpuMode === "gpu"
                    ? t("eng.gpu", { percent: runtime.gpuPercent })
                    : runtime.gpuMode === "partial"
                      ? t("eng.gpuPartial", { percent: runtime.gpuPercent })
                      : t("eng.cpu")}
                </span>
              )}
            </>
          )}
        </div>
      </div>

      <div className="engine-actions">
        {status.state === "notInstalled" && (
          <button type="button" className="button small" data-tone="primary" disabled={busy === "install"} onClick={install}>
            {busy === "install" ? t("eng.downloading") : t("eng.install")}
          </button>
        )}
        {status.state === "installed" && (
          <>
            <button type="button" className="button small" data-tone="primary" disabled={busy === "pull"} onClick={download}>
              {busy === "pull" ? t("eng.downloading") : t("eng.download", { model: preferred })}
            </button>
            <button type="button" className="button small" disabled={busy === "start"} onClick={start}>
              {busy === "start" ? t("eng.starting") : t("eng.start")}
            </button>
          </>
        )}
        {running && (
          <>
            <button type="button" className="button small" disabled={busy === "warmup"} onClick={warmup}>
              {busy === "warmup" ? t("eng.warming") : t("eng.warmup")}
            </button>
            <button
              type="button"
              className="button small ghost"
              title={external ? t("eng.stopUserTitle") : undefined}
              onClick={() => void stop()}
            >
              {t("eng.stop")}
            </button>
          </>
        )}
      </div>
      {ended && (
        <p className="engine-warning" role="note">
          {t("eng.ended")}
        </p>
      )}
      {external && (
        <p className="set-hint engine-external" role="note">
          {t("eng.external")}
        </p>
      )}
      {notice && (
        <p className="set-hint engine-notice" role="status">
          {notice}
        </p>
      )}

      {step && (
        <div className="engine-progress" role="group" aria-label={step.text}>
          {percent !== null && (
            <div className="engine-bar" role="progressbar" aria-label={step.text} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
              <div className="engine-bar-fill" style={{ width: `${percent}%` }} />
            </div>
          )}
          <div className="engine-progress-label">{step.text}</div>
          {percent !== null && progress && (
            <div className="engine-progress-count">
              {formatEngineBytes(progress.downloaded)} / {formatEngineBytes(progress.total)} · {percent}%
            </div>
          )}
        </div>
      )}

      {status.state !== "notInstalled" && (
        <div className="engine-model-row">
          <span>{t("eng.preferred")}</span>
          <button type="button" className="button small ghost engine-choose" onClick={() => setPickerOpen(true)}>
            <span className="mono">{preferred}</span> <span>{t("eng.choose")}</span>
          </button>
          {running && runtime?.model && <span className="engine-pill">{t("eng.activeModel", { model: runtime.model })}</span>}
        </div>
      )}

      {preferredMissing && (
        <div className="engine-missing" role="group" aria-label={t("eng.notDownloaded", { model: preferred })}>
          <span>{t("eng.notDownloaded", { model: preferred })}</span>
          <button type="button" className="button small" data-tone="primary" disabled={busy === "pull"} onClick={download}>
            {busy === "pull" ? t("eng.downloading") : t("eng.download", { model: preferred })}
          </button>
        </div>
      )}

      {running && runtime && runtime.gpuMode !== "idle" && runtime.gpuMode !== "gpu" && (
        <p className="engine-warning" role="note">
          {runtime.diagnostic}
        </p>
      )}

      {installed.length > 0 && (
        <div className="engine-installed">
          <div className="engine-installed-head">
            {t("eng.downloaded", { count: installed.length })} · {formatEngineBytes(totalSize)}
          </div>
          <ul>
            {installed.map((m) => {
              const loaded = runtime?.model === m.name;
              const isPreferred = m.name === preferred;
              return (
                <li key={m.name} className="engine-model" data-active={loaded || undefined}>
                  <button
                    type="button"
                    className="engine-model-pick"
                    title={isPreferred ? t("eng.preferred") : t("eng.useThis")}
                    onClick={() => onModelChange(m.name)}
                  >
                    <span className="mono">{m.name}</span>
                    <span className="engine-size">{formatEngineBytes(m.sizeBytes)}</span>
                    {loaded ? (
                      <span className="engine-badge">{t("eng.loaded")}</span>
                    ) : (
                      isPreferred && <span className="engine-badge">{t("eng.preferredBadge")}</span>
                    )}
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={t("eng.testAria", { name: m.name })}
                    title={t("eng.testTitle")}
                    disabled={benchmarking === m.name}
                    onClick={() => void test(m.name)}
                  >
                    {benchmarking === m.name ? <Loader2 size={14} className="spin" aria-hidden /> : <Gauge size={14} aria-hidden />}
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={t("eng.deleteAria", { name: m.name })}
                    title={t("eng.deleteTitle")}
                    disabled={deleting === m.name}
                    onClick={() => setConfirming(m)}
                  >
                    {deleting === m.name ? <Loader2 size={14} className="spin" aria-hidden /> : <Trash2 size={14} aria-hidden />}
                  </button>
                </li>
              );
            })}
          </ul>
        </div>
      )}

      {bench && (
        <div className="engine-bench" role="group" aria-label={bench.model}>
          <div className="engine-bench-head">
            <Cpu size={14} aria-hidden /> <span className="mono">{bench.model}</span>
          </div>
          <div className="engine-bench-metrics">
            <span>
              {t("eng.firstToken")} {bench.firstTokenMs} ms
            </span>
            <span>
              {t("eng.total")} {(bench.totalMs / 1000).toFixed(1)} s
            </span>
            <span>{bench.tokensPerSec.toFixed(1)} tok/s</span>
            <span>{t("eng.chunks", { count: bench.tokenCount })}</span>
          </div>
          <pre className="engine-bench-output">{bench.output || t("eng.noResponse")}</pre>
          <button type="button" className="button small ghost" onClick={() => setBench(null)}>
            {t("eng.closeBench")}
          </button>
        </div>
      )}

      {error && (
        <p className="engine-error" role="alert">
          ✕ {error}
        </p>
      )}

      <ConfirmDialog
        open={confirming !== null}
        title={t("eng.confirmTitle")}
        message={confirming ? t("eng.confirmDelete", { name: confirming.name, size: formatEngineBytes(confirming.sizeBytes) }) : ""}
        confirmLabel={t("eng.confirmYes")}
        cancelLabel={t("eng.confirmNo")}
        tone="danger"
        onConfirm={() => confirming && void remove(confirming)}
        onCancel={() => setConfirming(null)}
      />

      <ModelBrowser
        open={pickerOpen}
        currentModel={preferred}
        onClose={() => setPickerOpen(false)}
        onPick={(model) => onModelChange(model)}
      />
    </div>
  );
}
