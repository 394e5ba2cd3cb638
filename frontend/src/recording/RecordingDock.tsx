import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { AlertTriangle, Keyboard, Mic, Pause, Play, Settings2, Square, Volume2 } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { formatLength } from "../shell/clock";
import { GlobalKeyCaps } from "../shell/GlobalKeyCaps";
import { KeyCaps } from "../shell/KeyCaps";
import { globalKeysOff, useGlobalShortcutsStatus } from "../shell/settings/useGlobalShortcuts";
import { modifierLabel } from "../shell/platformInfo";
import { readStored, writeStored } from "../shell/storage";
import { useAudioLevel, type AnalyserRef } from "./analyserHooks";
import type { AudioMode } from "./audioMode";
import { clampLevel } from "./levels";

export const DENSITY_KEY = "parlova.footer.density";
export type DockDensity = "compact" | "comfortable";
export type DockView = "meeting" | "consultation" | "knowledge";

export function storedDensity(): DockDensity {
  return readStored(DENSITY_KEY) === "compact" ? "compact" : "comfortable";
}

export interface RecordingDockProps {
  isRecording: boolean;
  /** Recording, with the live transcription connected. */
  isStreaming: boolean;
  /** An update install runs. */
  recordingUnavailable: boolean;
  recordingUnavailableReason?: string;
  isPaused: boolean;
  duration: number;
  audioMode: AudioMode;
  audioWarning: string | null;
  analyserRef: AnalyserRef;
  view?: DockView;
  /** Shown by the microphone meter when there is no analyser to read. */
  micLevel?: number;
  onToggleRecord?: () => void;
  onPauseRecord?: () => void;
  onResumeRecord?: () => void;
  onOpenAudioSettings?: () => void;
  onOpenCommandPalette?: () => void;
  /** The cloud credits badge, when the cloud transcribes. */
  creditsSlot?: ReactNode;
  /** The onboarding's test call runs: the capture is not the user's to control. */
  testCall?: boolean;
}

/** The bar at the bottom of the main window: what the capture is doing, and its buttons. */
export function RecordingDock({
  isRecording,
  isStreaming,
  recordingUnavailable,
  recordingUnavailableReason,
  isPaused,
  duration,
  audioMode,
  audioWarning,
  analyserRef,
  view = "meeting",
  micLevel = 0,
  onToggleRecord,
  onPauseRecord,
  onResumeRecord,
  onOpenAudioSettings,
  onOpenCommandPalette,
  creditsSlot,
  testCall = false,
}: RecordingDockProps) {
  const { t } = useI18n();
  const [density, setDensity] = useState<DockDensity>(storedDensity);
  const reasonId = useId();
  const analyserLevel = useAudioLevel(analyserRef, isRecording && !isPaused);
  const hasAnalyser = analyserRef.current !== null;

  const toggleDensity = () => {
    const next: DockDensity = density === "compact" ? "comfortable" : "compact";
    setDensity(next);
    writeStored(DENSITY_KEY, next);
  };

  const title = isRecording
    ? t(isPaused ? "dock.recordingPaused" : "dock.recording")
    : t(view === "knowledge" ? "dock.idle.knowledge" : view === "consultation" ? "dock.idle.consultation" : "dock.idle.ready");
  const caption = isRecording
    ? t(
        isPaused
          ? "dock.caption.paused"
          : isStreaming
            ? "dock.caption.streaming"
            : audioMode === "none"
              ? "dock.caption.noLive"
              : "dock.caption.audioOnly",
      )
    : t(view === "knowledge" ? "dock.caption.knowledge" : view === "consultation" ? "dock.caption.consultation" : "dock.caption.idle");

  const unavailable = !isRecording && view !== "knowledge" && recordingUnavailable;
  const reason = recordingUnavailableReason || t("dock.unavailableDefault");

  return (
    <footer className="dock" aria-label={t("dock.aria")} data-density={density} data-recording={isRecording || undefined} data-paused={isPaused || undefined}>
      <div className="dock-state">
        <span className="dock-dot" aria-hidden />
        <div className="dock-state-text">
          <p className="dock-title">
            <span>{title}</span>
            {isRecording && (
              <time className="dock-elapsed" role="timer" aria-label={t("dock.elapsed")} data-testid="dock-elapsed">
                {formatLength(duration)}
              </time>
            )}
          </p>
          <p className="dock-caption">{caption}</p>
        </div>
      </div>

      <div className="dock-audio">
        {isRecording ? (
          audioMode === "none" ? (
            <span className="dock-muted">{t("dock.audio.none")}</span>
          ) : (
            <>
              <span className="dock-sources" aria-hidden>
                {(audioMode === "microphone" || audioMode === "both") && <Mic size={14} />}
                {(audioMode === "system" || audioMode === "both") && <Volume2 size={14} />}
              </span>
              <span className="dock-mode">{t(`dock.audio.${audioMode}`)}</span>
              {audioMode === "both" && hasAnalyser && <LevelMeter label={t("dock.meter.combined")} level={analyserLevel} />}
              {audioMode === "system" && hasAnalyser && <LevelMeter label={t("dock.meter.system")} level={analyserLevel} />}
              {audioMode === "microphone" && <LevelMeter label={t("dock.meter.mic")} level={hasAnalyser ? analyserLevel : micLevel} />}
            </>
          )
        ) : view === "consultation" ? (
          <span className="dock-muted">{t("dock.idleAudio")}</span>
        ) : view === "knowledge" ? (
          <span className="dock-muted">{t("dock.knowledgeContext")}</span>
        ) : null}
        {audioWarning && (
          <p className="dock-warning" role="status">
            <AlertTriangle size={14} aria-hidden />
            <span title={audioWarning}>{audioWarning}</span>
            <button type="button" className="link-button" onClick={onOpenAudioSettings} disabled={!onOpenAudioSettings}>
              <Settings2 size={13} aria-hidden />
              {t("dock.configureAudio")}
            </button>
          </p>
        )}
        {unavailable && (
          <p className="dock-unavailable" role="status" id={reasonId}>
            {reason}
          </p>
        )}
      </div>

      <div className="dock-actions">
        {creditsSlot}
        <ShortcutsDisclosure density={density} onToggleDensity={toggleDensity} onOpenCommandPalette={onOpenCommandPalette} />
        {isRecording ? (
          !testCall && (
            <>
              <button
                type="button"
                className="button dock-pause"
                onClick={isPaused ? onResumeRecord : onPauseRecord}
                disabled={!(isPaused ? onResumeRecord : onPauseRecord)}
              >
                {isPaused ? <Play size={14} aria-hidden /> : <Pause size={14} aria-hidden />}
                {t(isPaused ? "dock.resume" : "dock.pause")}
              </button>
              <button
                type="button"
                className="button dock-finish"
                data-tone="danger"
                data-focus-heir
                data-focus-home
                title={t("dock.finishTitle")}
                onClick={onToggleRecord}
                disabled={!onToggleRecord}
              >
                <Square size={13} aria-hidden />
                {t("dock.finish")}
              </button>
            </>
          )
        ) : view === "knowledge" ? null : (
          <button
            type="button"
            className="button dock-start"
            data-tone="primary"
            data-focus-heir
            data-focus-home
            onClick={onToggleRecord}
            disabled={recordingUnavailable || !onToggleRecord}
            aria-describedby={unavailable ? reasonId : undefined}
          >
            <Mic size={14} aria-hidden />
            {t("dock.start")}
          </button>
        )}
      </div>
    </footer>
  );
}

/** A level as a meter: whole per cent, the bar as wide as the value. */
function LevelMeter({ label, level }: { label: string; level: number }) {
  const percent = Math.round(clampLevel(level) * 100);
  return (
    <span
      className="level-meter"
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      aria-valuetext={`${percent}%`}
    >
      <span className="level-meter-bar" style={{ width: `${percent}%` }} />
    </span>
  );
}

function ShortcutsDisclosure({
  density,
  onToggleDensity,
  onOpenCommandPalette,
}: {
  density: DockDensity;
  onToggleDensity: () => void;
  onOpenCommandPalette?: () => void;
}) {
  const { t } = useI18n();
  const details = useRef<HTMLDetailsElement>(null);
  const summary = useRef<HTMLElement>(null);
  const mod = modifierLabel();
  const shortcuts = useGlobalShortcutsStatus();

  // A press outside closes it, as a menu would.
  useEffect(() => {
    const onPointerDown = (e: PointerEvent) => {
      const el = details.current;
      if (el?.open && !el.contains(e.target as Node)) el.open = false;
    };
    document.addEventListener("pointerdown", onPointerDown);
    return () => document.removeEventListener("pointerdown", onPointerDown);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || !details.current?.open) return;
    e.preventDefault();
    e.stopPropagation();
    details.current.open = false;
    summary.current?.focus();
  };

  return (
    <details ref={details} className="dock-shortcuts" onKeyDown={onKeyDown}>
      <summary ref={summary} className="button ghost small" title={t("dock.shortcuts")}>
        <Keyboard size={14} aria-hidden />
        <span className="dock-shortcuts-label">{t("dock.shortcuts")}</span>
      </summary>
      <div className="dock-shortcuts-panel">
        <dl>
          <div>
            <dt>{t("dock.startOrEnd")}</dt>
            <dd>
              <GlobalKeyCaps keys={[mod, "Shift", "R"]} off={globalKeysOff(shortcuts, "record")} />
            </dd>
          </div>
          <div>
            <dt>{t("dock.openPalette")}</dt>
            <dd>
              <KeyCaps keys={[mod, "K"]} />
            </dd>
          </div>
        </dl>
        <button
          type="button"
          className="button small"
          onClick={() => {
            if (details.current) details.current.open = false;
            onOpenCommandPalette?.();
          }}
          disabled={!onOpenCommandPalette}
        >
          {t("dock.openPaletteLong")}
        </button>
        <button type="button" className="button small" aria-pressed={density === "compact"} onClick={onToggleDensity}>
          {t(density === "compact" ? "dock.useComfortable" : "dock.useCompact")}
        </button>
      </div>
    </details>
  );
}
