import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { ArrowDown, Check, Copy, MoreHorizontal, Pause, Play, ScrollText, Square, Trash2, X } from "lucide-react";
import type { Utterance } from "../ipc";
import type { RagProject } from "../knowledge/knowledgeApi";
import { localeTag, useI18n } from "../i18n/i18n";
import type { TranscriptionLogEntry } from "../library/transcriptionLog";
import { ConfirmDialog } from "../shell/ConfirmDialog";
import type { AnalyserRef } from "./analyserHooks";
import type { AudioMode } from "./audioMode";
import { LiveWaveform } from "./LiveWaveform";
import { WikiSyncBadge } from "../knowledge/WikiSyncBadge";
import { formatTimer, liveLogCopyText, liveTranscriptCopyText, speakerTag } from "./liveText";

const FOLLOW_SLACK_PX = 48;
const TRANSCRIPT_COPIED_MS = 3000;
const LOGS_COPIED_MS = 1600;

const MODE_KEYS: Record<AudioMode, string> = {
  both: "recv.mode.both",
  microphone: "recv.mode.mic",
  system: "recv.mode.system",
  none: "recv.mode.none",
};

export interface LiveRecordingViewProps {
  duration: number;
  isPaused: boolean;
  audioData: Float32Array | null;
  analyserRef: AnalyserRef;
  audioMode: AudioMode;
  audioWarning: string | null;
  finalTranscript: string;
  interimTail: string;
  liveUtterances: Utterance[];
  activeKnowledgeBase: RagProject | null;
  ragEnabled?: boolean;
  controlsInDock?: boolean;
  onStop: () => void;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
  transcriptionLogs: TranscriptionLogEntry[];
  coachSlot?: ReactNode;
  coachState?: "hidden" | "open" | "collapsed";
}

/** The main area while a recording runs: clock, sources, waveform, live transcript and diagnostics. */
export function LiveRecordingView(props: LiveRecordingViewProps) {
  const { duration, isPaused, audioMode, audioWarning, controlsInDock = false, ragEnabled = true } = props;
  const { t } = useI18n();
  const [logsOpen, setLogsOpen] = useState(false);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const logs = props.transcriptionLogs.filter((e) => e.source === "streaming");
  const errorCount = logs.filter((e) => e.level === "error").length;

  // The diagnostics open by themselves when the newest entry is an error.
  const newestErrorId = logs[0]?.level === "error" ? logs[0].id : null;
  useEffect(() => {
    if (newestErrorId) setLogsOpen(true);
  }, [newestErrorId]);

  return (
    <article className="live-view" aria-labelledby="live-view-title">
      <header className="live-head">
        <div className="live-heading">
          <p className="eyebrow">
            {t("recv.eyebrow")}
            <span className="badge live-badge" data-tone={isPaused ? "muted" : "accent"} data-live={!isPaused || undefined}>
              {t(isPaused ? "recv.paused" : "recv.live")}
            </span>
          </p>
          <h1 id="live-view-title" className="live-title">
            {t("recv.title")}
          </h1>
        </div>
        <WikiSyncBadge project={props.activeKnowledgeBase} ragEnabled={ragEnabled} />
        <div className="live-controls">
          {!controlsInDock && (
            <>
              <button type="button" className="button" onClick={isPaused ? props.onResume : props.onPause}>
                {isPaused ? <Play size={14} aria-hidden /> : <Pause size={14} aria-hidden />}
                {t(isPaused ? "recv.resume" : "recv.pause")}
              </button>
              <button type="button" className="button" data-tone="danger" title={t("recv.saveTitle")} onClick={props.onStop}>
                <Square size={13} aria-hidden />
                {t("recv.save")}
              </button>
            </>
          )}
          <MoreMenu
            diagnosticsLabel={errorCount > 0 ? `${t("recv.diagnostics")} (${errorCount})` : t("recv.diagnostics")}
            diagnosticsOpen={logsOpen}
            onToggleDiagnostics={() => setLogsOpen((open) => !open)}
            onDiscard={() => setConfirmDiscard(true)}
          />
        </div>
      </header>

      <section className="live-clock">
        <time className="live-timer" data-testid="live-timer">
          {formatTimer(duration)}
        </time>
        <span className="live-mode">{t(MODE_KEYS[audioMode])}</span>
      </section>
      {/* With the controls in the dock, the dock already shows the warning with its settings link. */}
      {audioWarning && !controlsInDock && (
        <p className="live-warning" role="status">
          {audioWarning}
        </p>
      )}
      <div className="live-wave">
        <LiveWaveform analyserRef={props.analyserRef} audioData={props.audioData} isPaused={isPaused} />
      </div>

      <div className="live-panels" data-coach={props.coachSlot && props.coachState !== "hidden" ? "shown" : undefined}>
        <LiveTranscript finalTranscript={props.finalTranscript} interimTail={props.interimTail} utterances={props.liveUtterances} />
        {props.coachState !== "hidden" && props.coachSlot}
      </div>

      {logsOpen && <LiveLogs entries={logs} errorCount={errorCount} onClose={() => setLogsOpen(false)} />}

      <ConfirmDialog
        open={confirmDiscard}
        tone="danger"
        title={t("recv.discardTitle")}
        message={t("recv.discardMessage")}
        confirmLabel={t("recv.discard")}
        cancelLabel={t("common.cancel")}
        onCancel={() => setConfirmDiscard(false)}
        onConfirm={() => {
          setConfirmDiscard(false);
          props.onCancel();
        }}
      />
    </article>
  );
}

function LiveTranscript({ finalTranscript, interimTail, utterances }: { finalTranscript: string; interimTail: string; utterances: Utterance[] }) {
  const { t } = useI18n();
  const panel = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  const [copied, setCopied] = useState(false);
  const [copyFailed, setCopyFailed] = useState(false);
  const copyText = liveTranscriptCopyText(utterances, finalTranscript, t);
  const plain = [finalTranscript, interimTail].filter((s) => s !== "").join(" ");

  const toBottom = useCallback(() => {
    const el = panel.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  // New text moves the panel only while following, and never under a selection.
  useLayoutEffect(() => {
    if (!following) return;
    const selection = document.getSelection();
    if (selection && !selection.isCollapsed && panel.current?.contains(selection.anchorNode)) return;
    toBottom();
  }, [following, finalTranscript, interimTail, utterances, toBottom]);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), TRANSCRIPT_COPIED_MS);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const onScroll = () => {
    const el = panel.current;
    if (!el) return;
    setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK_PX);
  };

  const copy = () => {
    setCopyFailed(false);
    navigator.clipboard.writeText(copyText).then(
      () => setCopied(true),
      () => setCopyFailed(true),
    );
  };

  return (
    <section className="live-transcript" aria-label={t("recv.liveTranscript")}>
      <header className="live-transcript-head">
        <h2>{t("recv.liveTranscript")}</h2>
        <button
          type="button"
          className="icon-button"
          aria-label={t("recv.copyAria")}
          title={copied ? t("recv.copied") : t("recv.copyTitle")}
          disabled={copyText === ""}
          onClick={copy}
        >
          {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
        </button>
        {copied && <span className="live-copied">{t("recv.copied")}</span>}
      </header>
      {copyFailed && (
        <p className="live-copy-failed" role="alert">
          {t("recv.copyFailed")}
        </p>
      )}
      <div ref={panel} className="live-transcript-body" onScroll={onScroll}>
        {utterances.length > 0 ? (
          <ol className="live-utterances">
            {utterances.map((u, i) => (
              <li key={i}>
                <span className="live-speaker">{speakerTag(u, t)}</span>
                <span>{u.text}</span>
              </li>
            ))}
            {interimTail !== "" && (
              <li className="live-interim">
                <span className="live-speaker">…</span>
                <span>{interimTail}</span>
              </li>
            )}
          </ol>
        ) : plain !== "" ? (
          <p className="live-plain">
            {finalTranscript}
            {finalTranscript !== "" && interimTail !== "" && " "}
            {interimTail !== "" && <span className="live-interim">{interimTail}</span>}
          </p>
        ) : (
          <div className="live-waiting">
            <p>{t("recv.waiting")}</p>
            <p className="live-waiting-hint">{t("recv.waitingHint")}</p>
          </div>
        )}
      </div>
      {!following && (
        <button
          type="button"
          className="button small live-follow"
          onClick={() => {
            setFollowing(true);
            toBottom();
          }}
        >
          <ArrowDown size={13} aria-hidden />
          {t("recv.follow")}
        </button>
      )}
    </section>
  );
}

function LiveLogs({ entries, errorCount, onClose }: { entries: TranscriptionLogEntry[]; errorCount: number; onClose: () => void }) {
  const { t, locale } = useI18n();
  const tag = localeTag(locale);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), LOGS_COPIED_MS);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const copy = () => {
    const text = liveLogCopyText(entries, t, (iso) => new Date(iso).toLocaleString(tag));
    navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      (err: unknown) => console.error("copy live logs failed", err),
    );
  };

  return (
    <section className="log-panel live-logs" aria-label={t("recv.logsAria")}>
      <header className="log-head">
        <ScrollText size={14} aria-hidden />
        <strong>{t("recv.logsAria")}</strong>
        <span>{t("recv.eventsErrors", { events: entries.length, errors: errorCount })}</span>
        <button type="button" className="button small" disabled={entries.length === 0} onClick={copy}>
          {copied ? t("recv.copied") : t("recv.copyLogs")}
        </button>
        <button type="button" className="icon-button" aria-label={t("recv.hideLogs")} onClick={onClose}>
          <X size={14} aria-hidden />
        </button>
      </header>
      {entries.length === 0 ? (
        <p className="live-waiting-hint">{t("recv.waitingEvents")}</p>
      ) : (
        <ol className="log-list" tabIndex={0} aria-label={t("recv.logsAria")}>
          {entries.map((e) => (
            <li key={e.id} data-level={e.level}>
              <span className="log-meta">
                {new Date(e.createdAt).toLocaleTimeString(tag)} · {e.phase}
              </span>
              <span className="log-message">{e.message}</span>
              {e.details && <pre className="log-details">{e.details}</pre>}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

function MoreMenu({
  diagnosticsLabel,
  diagnosticsOpen,
  onToggleDiagnostics,
  onDiscard,
}: {
  diagnosticsLabel: string;
  diagnosticsOpen: boolean;
  onToggleDiagnostics: () => void;
  onDiscard: () => void;
}) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKeyDown = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener("pointerdown", onPointerDown);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open]);

  return (
    <div ref={root} className="menu-anchor">
      <button
        ref={button}
        type="button"
        className="icon-button"
        aria-label={t("recv.more")}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <MoreHorizontal size={16} aria-hidden />
      </button>
      {open && (
        <div className="menu" role="menu">
          <button
            type="button"
            role="menuitemcheckbox"
            aria-checked={diagnosticsOpen}
            className="menu-item"
            onClick={() => {
              setOpen(false);
              onToggleDiagnostics();
            }}
          >
            <ScrollText size={14} aria-hidden />
            {diagnosticsLabel}
          </button>
          <button
            type="button"
            role="menuitem"
            className="menu-item"
            data-danger
            onClick={() => {
              setOpen(false);
              onDiscard();
            }}
          >
            <Trash2 size={14} aria-hidden />
            {t("recv.discard")}
          </button>
        </div>
      )}
    </div>
  );
}
