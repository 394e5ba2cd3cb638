import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import {
  Check,
  Copy,
  FileText,
  FolderOpen,
  Loader2,
  MoreHorizontal,
  Pause,
  Play,
  RotateCcw,
  RotateCw,
  ScrollText,
  Sparkles,
  Trash2,
  Wand2,
  X,
} from "lucide-react";
import { appApi, assetUrl, type Recording } from "../ipc";
import { localeTag, useI18n } from "../i18n/i18n";
import { ConfirmDialog } from "../shell/ConfirmDialog";
import { formatLength } from "../shell/clock";
import { useMediaQuery } from "../shell/platformInfo";
import { useNativeWindow } from "../shell/windowHost";
import { fillSummaryTemplate, hasUtterances, transcriptText } from "./transcript";
import { logCopyText, recordingLog, type TranscriptionLogEntry } from "./transcriptionLog";
import { TranscriptView } from "./TranscriptView";

const BUCKETS = 400;
const WAVE_HEIGHT = 96;
const COPIED_MS = 1600;
const SPEEDS = [0.75, 1, 1.25, 1.5, 2];

export interface PlaybackViewProps {
  recording: Recording;
  /** The whole window's transcription log, newest first. */
  log: TranscriptionLogEntry[];
  transcribing: boolean;
  retitling: boolean;
  summaryTemplate: string;
  /** The transcription service in use, named in the log's title until the log has entries. */
  serviceName: string;
  onDelete: (id: string) => void;
  onTranscribe: (recording: Recording) => void;
  onRename: (id: string, title: string) => void;
  onRetitle: (recording: Recording) => void;
  onOpenSummary: (recording: Recording) => void;
}

type CopiedMark = "transcript" | "prompt" | "log";

function useCopiedMarks() {
  const [marks, setMarks] = useState<ReadonlySet<CopiedMark>>(new Set());
  const timers = useRef(new Map<CopiedMark, number>());
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((timer) => window.clearTimeout(timer));
  }, []);
  const mark = useCallback((which: CopiedMark) => {
    setMarks((set) => new Set(set).add(which));
    window.clearTimeout(timers.current.get(which));
    timers.current.set(
      which,
      window.setTimeout(() => {
        setMarks((set) => {
          const next = new Set(set);
          next.delete(which);
          return next;
        });
      }, COPIED_MS),
    );
  }, []);
  return { marks, mark };
}

/** One recording: header and actions, the waveform player and the transcript. */
export function PlaybackView(props: PlaybackViewProps) {
  const { recording, transcribing, retitling } = props;
  const { t, locale } = useI18n();
  const tag = localeTag(locale);
  const audio = useRef<HTMLAudioElement>(null);
  const root = useRef<HTMLElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [speed, setSpeed] = useState(1);
  const [peaks, setPeaks] = useState<{ mins: number[]; maxs: number[] } | null>(null);
  // The core could give no waveform (a format it does not decode, a file gone): said in words.
  const [noWaveform, setNoWaveform] = useState(false);
  const [logOpen, setLogOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [narrowArea, setNarrowArea] = useState(false);
  const narrowWindow = useMediaQuery("(max-width: 1100px)");
  const compact = narrowWindow || narrowArea;
  // A browser tab has no file manager beside it to show the file in.
  const native = useNativeWindow();
  const { marks, mark } = useCopiedMarks();

  const duration = recording.duration > 0 ? recording.duration : 0;
  const transcript = transcriptText(recording, t);
  const viewLog = recordingLog(props.log, recording.id);
  const errorCount = viewLog.filter((e) => e.level === "error").length;
  const service = viewLog[0]?.service ?? props.serviceName;
  // A file transcription leaves text without utterances: that is a transcript too.
  const transcribed = hasUtterances(recording) || (recording.transcription ?? "").trim() !== "";

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setNarrowArea(el.clientWidth <= 950));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    let live = true;
    setPeaks(null);
    setNoWaveform(false);
    appApi.getWaveformPeaks(recording.filePath, BUCKETS).then(
      (reply) => {
        if (!live) return;
        if (reply && Array.isArray(reply.maxs)) setPeaks({ mins: reply.mins ?? [], maxs: reply.maxs });
        else setNoWaveform(true);
      },
      (err: unknown) => {
        console.warn("[playback] no waveform:", err);
        if (live) setNoWaveform(true);
      },
    );
    return () => {
      live = false;
    };
  }, [recording.filePath]);

  useEffect(() => {
    if (audio.current) audio.current.playbackRate = speed;
  }, [speed]);

  // The log opens by itself when its newest entry turns out to be an error.
  const newest = viewLog[0];
  const newestErrorId = newest?.level === "error" ? newest.id : null;
  useEffect(() => {
    if (newestErrorId) setLogOpen(true);
  }, [newestErrorId]);

  const seek = (target: number) => {
    const el = audio.current;
    if (!el) return;
    el.currentTime = Math.max(0, target);
    setPosition(el.currentTime);
  };

  const togglePlay = () => {
    const el = audio.current;
    if (!el) return;
    if (playing) {
      el.pause();
      setPlaying(false);
      return;
    }
    el.play().then(
      () => setPlaying(true),
      (err: unknown) => console.warn("[playback] play refused:", err),
    );
  };

  const copy = (text: string, which: CopiedMark, failure: string) => {
    navigator.clipboard.writeText(text).then(
      () => mark(which),
      (err: unknown) => console.error(failure, err),
    );
  };

  const copyTranscript = () => copy(transcript, "transcript", "copy failed");
  const copyPrompt = () => {
    const prompt = fillSummaryTemplate(props.summaryTemplate, {
      title: recording.title,
      date: new Date(recording.date).toLocaleString(tag),
      duration: formatLength(recording.duration),
      transcript,
    });
    copy(prompt, "prompt", "copy executive prompt failed");
  };
  const copyLog = () => {
    const text = logCopyText(viewLog, recording, t, (iso) => new Date(iso).toLocaleString(tag));
    copy(text, "log", "copy transcription logs failed");
  };
  const showInFolder = () => appApi.openRecordingsFolder(recording.id).catch(() => {});

  const played = duration > 0 ? Math.min(1, position / duration) : 0;
  const dateLine = (() => {
    const when = new Date(recording.date);
    const text = Number.isNaN(when.getTime())
      ? recording.date
      : new Intl.DateTimeFormat(tag, { day: "2-digit", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" }).format(when);
    return `${text} · ${formatLength(recording.duration)}`;
  })();

  const onWaveClick = (e: MouseEvent<HTMLDivElement>) => {
    if (duration === 0) return;
    const box = e.currentTarget.getBoundingClientRect();
    seek(((e.clientX - box.left) / box.width) * duration);
  };
  const onWaveKey = (e: KeyboardEvent) => {
    if (duration === 0) return;
    const moves: Record<string, number> = { ArrowLeft: position - 5, ArrowRight: position + 5, Home: 0, End: duration };
    if (!(e.key in moves)) return;
    e.preventDefault();
    seek(Math.min(duration, moves[e.key]!));
  };

  const logsLabel = errorCount > 0 ? `${t("pb.logs")} (${errorCount})` : t("pb.logs");
  const actions = [
    {
      id: "copy",
      icon: marks.has("transcript") ? Check : Copy,
      label: marks.has("transcript") ? t("pb.copied") : t("pb.copyTranscript"),
      title: transcript ? t("pb.copyToClipboard") : t("pb.nothingToCopy"),
      disabled: !transcript,
      run: copyTranscript,
      keepMenu: true,
    },
    { id: "summary", icon: Sparkles, label: t("pb.summary"), title: t("pb.summaryTitle"), disabled: false, run: () => props.onOpenSummary(recording) },
    {
      id: "prompt",
      icon: marks.has("prompt") ? Check : FileText,
      label: marks.has("prompt") ? t("pb.promptCopied") : compact ? t("pb.copyExecutivePrompt") : t("pb.copyPrompt"),
      title: transcript ? t("pb.copyPromptTitle") : t("pb.needTranscript"),
      disabled: !transcript,
      run: copyPrompt,
    },
    {
      // Offered for every recording: live text that stopped part-way is completed from the file.
      id: "transcribe",
      icon: transcribing ? Loader2 : Wand2,
      label: transcribing ? t("pb.transcribing") : hasUtterances(recording) ? t("pb.transcribeAgain") : t("pb.transcribe"),
      title: transcribing ? t("pb.transcribing") : hasUtterances(recording) ? t("pb.transcribeAgainTitle") : t("pb.transcribe"),
      disabled: transcribing,
      run: () => props.onTranscribe(recording),
    },
    {
      id: "logs",
      icon: ScrollText,
      label: logsLabel,
      title: viewLog.length > 0 ? t("pb.logsAvailable") : t("pb.logsNone"),
      disabled: viewLog.length === 0,
      run: () => setLogOpen((o) => !o),
      keepMenu: true,
    },
    ...(native
      ? [{ id: "folder", icon: FolderOpen, label: t("pb.showInFolder"), title: t("pb.showFileTitle"), disabled: false, run: showInFolder, keepMenu: true }]
      : []),
  ];

  return (
    <article ref={root} className="playback" aria-labelledby={`pb-title-${recording.id}`}>
      <header className="pb-header">
        <div className="pb-heading">
          <p className="eyebrow">
            {t("pb.eyebrow")}
            <span className="badge" data-tone={transcribed ? "accent" : "muted"}>
              {transcribed ? t("pb.transcribed") : t("pb.notTranscribed")}
            </span>
          </p>
          <div className="pb-title-row">
            <EditableTitle id={`pb-title-${recording.id}`} title={recording.title} onCommit={(title) => props.onRename(recording.id, title)} />
            {transcript !== "" && (
              <button
                type="button"
                className="icon-button"
                aria-label={t("pb.retitle")}
                title={t("pb.retitle")}
                disabled={retitling}
                onClick={() => props.onRetitle(recording)}
              >
                {retitling ? <Loader2 size={15} className="spin" aria-hidden /> : <Wand2 size={15} aria-hidden />}
              </button>
            )}
          </div>
          <p className="pb-date">{dateLine}</p>
        </div>
        {compact ? (
          <ActionMenu
            open={menuOpen}
            onOpenChange={setMenuOpen}
            items={[
              ...actions.map((a) => ({ ...a, run: () => { a.run(); if (!a.keepMenu) setMenuOpen(false); } })),
              { id: "delete", icon: Trash2, label: t("pb.delete"), title: t("pb.deleteAria"), disabled: false, danger: true, run: () => { setMenuOpen(false); setConfirmDelete(true); } },
            ]}
          />
        ) : (
          <div className="pb-actions">
            {actions.map((a) => (
              <button key={a.id} type="button" className="button small" title={a.title} disabled={a.disabled} onClick={a.run} aria-pressed={a.id === "logs" ? logOpen : undefined}>
                <a.icon size={14} className={a.id === "transcribe" && transcribing ? "spin" : undefined} aria-hidden />
                {a.label}
              </button>
            ))}
            <button type="button" className="icon-button danger" aria-label={t("pb.deleteAria")} title={t("pb.deleteAria")} onClick={() => setConfirmDelete(true)}>
              <Trash2 size={15} aria-hidden />
            </button>
          </div>
        )}
      </header>

      {logOpen && viewLog.length > 0 && (
        <section className="log-panel">
          <header className="log-head">
            <strong>{t("pb.logTitle", { service })}</strong>
            <span>{t("pb.eventsErrors", { events: viewLog.length, errors: errorCount })}</span>
            <button type="button" className="button small" title={t("pb.copyLog")} onClick={copyLog}>
              {marks.has("log") ? t("pb.copied") : t("pb.copyShort")}
            </button>
            <button type="button" className="icon-button" aria-label={t("pb.closeLog")} onClick={() => setLogOpen(false)}>
              <X size={14} aria-hidden />
            </button>
          </header>
          <ol className="log-list" aria-label={t("pb.logAria")} tabIndex={0}>
            {viewLog.map((e) => (
              <li key={e.id} data-level={e.level}>
                <span className="log-meta">
                  {new Date(e.createdAt).toLocaleTimeString(tag)} · {e.source} · {e.phase} · {e.model}
                </span>
                <span className="log-message">{e.message}</span>
                {e.details && <pre className="log-details">{e.details}</pre>}
              </li>
            ))}
          </ol>
        </section>
      )}

      <section className="player">
        <div
          className="waveform"
          role="slider"
          tabIndex={0}
          aria-label={t("pb.progress")}
          aria-valuemin={0}
          aria-valuemax={Math.floor(duration)}
          aria-valuenow={Math.floor(position)}
          onClick={onWaveClick}
          onKeyDown={onWaveKey}
        >
          {peaks && peaks.mins.length > 0 && (
            <svg viewBox={`0 0 ${BUCKETS} ${WAVE_HEIGHT}`} preserveAspectRatio="none" aria-hidden>
              {peaks.maxs.map((max, i) => {
                const min = peaks.mins[i] ?? 0;
                const height = Math.max(2, Math.abs(max - min) * 86);
                return (
                  <rect
                    key={i}
                    x={i}
                    y={WAVE_HEIGHT / 2 - height / 2}
                    width={0.65}
                    height={height}
                    className={i / peaks.maxs.length < played ? "bar played" : "bar"}
                  />
                );
              })}
            </svg>
          )}
          {peaks && peaks.mins.length > 0 && <span className="playhead" style={{ left: `${played * 100}%` }} aria-hidden />}
          {noWaveform && <p className="waveform-note">{t("pb.noWaveform")}</p>}
        </div>
        <div className="transport">
          <span className="time">{formatLength(position)}</span>
          <button type="button" className="icon-button" aria-label="-10 s" onClick={() => seek(position - 10)}>
            <RotateCcw size={15} aria-hidden />
          </button>
          <button type="button" className="play-button" aria-label={t("pb.playPause")} onClick={togglePlay}>
            {playing ? <Pause size={18} aria-hidden /> : <Play size={18} aria-hidden />}
          </button>
          <button type="button" className="icon-button" aria-label="+10 s" onClick={() => seek(position + 10)}>
            <RotateCw size={15} aria-hidden />
          </button>
          <span className="speeds">
            {SPEEDS.map((s) => (
              <button key={s} type="button" className="speed" aria-pressed={s === speed} onClick={() => setSpeed(s)}>
                {s}×
              </button>
            ))}
          </span>
          <span className="time">{formatLength(recording.duration)}</span>
        </div>
        <audio
          ref={audio}
          src={assetUrl(recording.filePath)}
          preload="metadata"
          onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
          onEnded={() => setPlaying(false)}
          onPause={() => setPlaying(false)}
        />
      </section>

      <TranscriptView recording={recording} position={position} onSeek={seek} />

      <ConfirmDialog
        open={confirmDelete}
        tone="danger"
        title={t("pb.deleteTitle")}
        message={t("pb.deleteMessage", { title: recording.title })}
        confirmLabel={t("pb.deleteConfirm")}
        cancelLabel={t("common.cancel")}
        onCancel={() => setConfirmDelete(false)}
        onConfirm={() => {
          setConfirmDelete(false);
          props.onDelete(recording.id);
        }}
      />
    </article>
  );
}

function EditableTitle({ id, title, onCommit }: { id: string; title: string; onCommit: (title: string) => void }) {
  const { t } = useI18n();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(title);
  const cancelled = useRef(false);

  const start = () => {
    cancelled.current = false;
    setText(title);
    setEditing(true);
  };
  const finish = () => {
    setEditing(false);
    if (cancelled.current) return;
    const trimmed = text.trim();
    if (trimmed !== "" && trimmed !== title) onCommit(trimmed);
  };

  if (editing) {
    return (
      <input
        className="pb-title-input"
        autoFocus
        value={text}
        aria-label={t("pb.renameAria")}
        onChange={(e) => setText(e.target.value)}
        onBlur={finish}
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
          if (e.key === "Escape") {
            e.stopPropagation();
            cancelled.current = true;
            e.currentTarget.blur();
          }
        }}
      />
    );
  }
  return (
    <h1
      id={id}
      className="pb-title"
      tabIndex={0}
      title={t("pb.renameHint", { title })}
      onDoubleClick={start}
      onKeyDown={(e) => {
        if (e.key === "F2" || e.key === "Enter") {
          e.preventDefault();
          start();
        }
      }}
    >
      {title}
    </h1>
  );
}

interface MenuItem {
  id: string;
  icon: typeof Copy;
  label: string;
  title: string;
  disabled: boolean;
  danger?: boolean;
  keepMenu?: boolean;
  run: () => void;
}

function ActionMenu({ open, onOpenChange, items }: { open: boolean; onOpenChange: (open: boolean) => void; items: MenuItem[] }) {
  const { t } = useI18n();
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
    const onPointerDown = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!menu.current?.contains(target) && !button.current?.contains(target)) onOpenChange(false);
    };
    document.addEventListener("pointerdown", onPointerDown);
    return () => document.removeEventListener("pointerdown", onPointerDown);
  }, [open, onOpenChange]);

  // An item that closes the menu takes its own button away: the focus goes back to the menu
  // button first, so a dialog the item opens gives it back there when it closes.
  const choose = (item: MenuItem) => {
    if (!item.keepMenu) button.current?.focus();
    item.run();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const list = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
    const at = list.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      list[(at + (e.key === "ArrowDown" ? 1 : -1) + list.length) % list.length]?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onOpenChange(false);
      button.current?.focus();
    } else if (e.key === "Tab") {
      onOpenChange(false);
    }
  };

  return (
    <div className="pb-menu">
      <button ref={button} type="button" className="icon-button" aria-label={t("pb.openActions")} aria-haspopup="menu" aria-expanded={open} onClick={() => onOpenChange(!open)}>
        <MoreHorizontal size={16} aria-hidden />
      </button>
      {open && (
        <div ref={menu} className="menu pb-menu-list" role="menu" aria-label={t("pb.openActions")} onKeyDown={onKeyDown}>
          {items.map((item) => (
            <button key={item.id} type="button" role="menuitem" tabIndex={-1} className="menu-item" data-danger={item.danger || undefined} title={item.title} disabled={item.disabled} onClick={() => choose(item)}>
              <item.icon size={14} aria-hidden />
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
