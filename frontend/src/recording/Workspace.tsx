import type { ReactNode } from "react";
import { Pause, Play } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { formatMinutesSeconds } from "../shell/clock";

export type WorkspaceMode = "recording" | "playback" | "empty";

export function workspaceMode(isRecording: boolean, hasSelection: boolean): WorkspaceMode {
  if (hasSelection) return "playback";
  return isRecording ? "recording" : "empty";
}

export interface WorkspaceProps {
  isRecording: boolean;
  isPaused: boolean;
  duration: number;
  /** The active wiki's name, or null for none. */
  activeWikiName: string | null;
  /** A stored recording is open. */
  hasSelection: boolean;
  controlsInDock: boolean;
  onBackToLive: () => void;
  onPause: () => void;
  onResume: () => void;
  onSave: () => void;
  /** Drawn while recording; kept mounted for the whole recording. */
  live: ReactNode;
  ready: ReactNode;
  playback: ReactNode;
  /** The knowledge view, when it is the one chosen. */
  knowledge?: ReactNode;
  /** The consultation view, when it is the one chosen. */
  consultation?: ReactNode;
}

/** The main area: the live view, a stored recording, or the ready view. */
export function Workspace(props: WorkspaceProps) {
  const { t } = useI18n();
  const mode = workspaceMode(props.isRecording, props.hasSelection);
  const showKnowledge = props.knowledge != null;
  const showConsultation = !showKnowledge && props.consultation != null && !props.isRecording && !props.hasSelection;
  const liveVisible = mode === "recording" && !showKnowledge;

  return (
    <main className="workspace" data-mode={mode}>
      {props.isRecording && props.hasSelection && (
        <section className="live-bar" aria-label={t("ws.liveBarAria")} data-paused={props.isPaused || undefined}>
          <span className="live-bar-dot" aria-hidden />
          <span className="live-bar-text">
            {t(props.isPaused ? "ws.recordingPaused" : "ws.recording")} · <time>{formatMinutesSeconds(props.duration)}</time>{" "}
            {t("ws.activeBaseInline", { name: props.activeWikiName ?? t("recv.noBase") })}
          </span>
          {!props.controlsInDock && (
            <>
              <button
                type="button"
                className="icon-button"
                aria-label={t(props.isPaused ? "dock.resume" : "dock.pause")}
                onClick={props.isPaused ? props.onResume : props.onPause}
              >
                {props.isPaused ? <Play size={14} aria-hidden /> : <Pause size={14} aria-hidden />}
              </button>
              <button type="button" className="button small" onClick={props.onSave}>
                {t("ws.save")}
              </button>
            </>
          )}
          <button type="button" className="button small" onClick={props.onBackToLive}>
            {t("ws.backToLive")}
          </button>
        </section>
      )}
      {/* Kept mounted while recording, so its scroll position and panels survive a look elsewhere. */}
      {props.isRecording && (
        <div className="workspace-live" hidden={!liveVisible}>
          {props.live}
        </div>
      )}
      {showKnowledge
        ? props.knowledge
        : showConsultation
          ? props.consultation
          : mode === "playback"
            ? props.playback
            : mode === "empty"
              ? props.ready
              : null}
    </main>
  );
}
