import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ChevronUp, Mic, Sparkles, Square, X } from "lucide-react";
import { appApi, emit, platform, type CoachSuggestionMirror, type RecordingMirror } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { splitIntoBullets } from "./bullets";
import { formatMinutesSeconds } from "./clock";
import { IDLE_MIRROR, START_FAILED_EVENT, asRecordingMirror, asStartFailure, asSuggestions, recordingStatusKey } from "./mirror";
import { modifierLabel } from "./platformInfo";
import { useCoreEvent } from "./useCoreEvent";

const WIDTH = 300;
const HEIGHT_WITH_IDEAS = 380;
const HEIGHT_WITHOUT_IDEAS = 132;
/** Room for the reason a start failed, under the record button. */
const FAILURE_HEIGHT = 64;
/** A failed start is told until the next press, a recording, or this long. */
const FAILURE_SHOWN_MS = 60_000;

/**
 * The small panel used during a meeting. It owns no state that matters: it
 * shows what the main window mirrors through the core, read at start and on
 * focus and then followed through events; its record button asks the main
 * window to act.
 */
export default function WidgetPage() {
  const { t } = useI18n();
  const [mirror, setMirror] = useState<RecordingMirror>(IDLE_MIRROR);
  const [suggestions, setSuggestions] = useState<CoachSuggestionMirror[]>([]);
  // Why the last press started no recording (the main window may be out of sight).
  const [failure, setFailure] = useState<string | null>(null);
  const initialIds = useRef<Set<string> | null>(null);

  const applyMirror = useCallback((value: unknown) => {
    const next = asRecordingMirror(value);
    if (!next) return;
    setMirror(next);
    if (next.isRecording) setFailure(null);
  }, []);
  const applySuggestions = useCallback((value: unknown) => {
    const next = asSuggestions(value);
    if (!next) return;
    // Ideas that were there when the page opened appear without their entrance.
    initialIds.current ??= new Set(next.map((s) => s.id));
    setSuggestions(next);
  }, []);

  const mirrorListening = useCoreEvent("recording:mirror", applyMirror);
  const coachListening = useCoreEvent("coach:mirror", applySuggestions);
  useCoreEvent(START_FAILED_EVENT, (payload) => {
    const reason = asStartFailure(payload);
    if (reason !== null) setFailure(reason);
  });

  useEffect(() => {
    if (failure === null) return;
    const timer = window.setTimeout(() => setFailure(null), FAILURE_SHOWN_MS);
    return () => window.clearTimeout(timer);
  }, [failure]);

  useEffect(() => {
    const refresh = () => {
      appApi.getCoachSuggestions().then(applySuggestions, () => {});
      appApi.getRecordingState().then((state) => state !== null && applyMirror(state), () => {});
    };
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [applyMirror, applySuggestions]);

  const cards = useMemo(
    () => suggestions.filter((s) => s.text.trim() !== "").map((s) => ({ ...s, bullets: splitIntoBullets(s.text).slice(0, 3) })),
    [suggestions],
  );
  const hasIdeas = cards.length > 0;
  const failed = failure !== null;

  useEffect(() => {
    let live = true;
    const height = (hasIdeas ? HEIGHT_WITH_IDEAS : HEIGHT_WITHOUT_IDEAS) + (failed ? FAILURE_HEIGHT : 0);
    const timer = window.setTimeout(() => live && void platform.setWindowSize(WIDTH, height), 0);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [hasIdeas, failed]);

  // Presses outside the controls move the window.
  useEffect(() => {
    const onPointerDown = (e: PointerEvent) => {
      if (e.button !== 0) return;
      if ((e.target as Element).closest("button, input, textarea, [data-no-drag]")) return;
      platform.startDragging().catch((err: unknown) => console.error("[widget] startDragging failed:", err));
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => document.removeEventListener("pointerdown", onPointerDown, true);
  }, []);

  const openApp = async () => {
    try {
      await platform.showWindow("main");
      await platform.focusWindow("main");
      await platform.hideWindow();
    } catch (err) {
      console.error("[widget] open app failed:", err);
    }
  };

  const idle = failed ? t("widget.notRecording") : t("widget.ready");
  const status = !mirror.isRecording ? idle : mirror.isPaused ? t("widget.paused") : t(recordingStatusKey(mirror.audio));

  return (
    <main className="widget" data-has-ideas={hasIdeas} data-failed={failed || undefined} data-testid="widget" data-listening={mirrorListening && coachListening}>
      <header className="widget-head">
        <span className="widget-mark">
          <span className="brand-dot" aria-hidden />
          parlova
        </span>
        <button type="button" className="icon-button" data-no-drag aria-label={t("widget.close")} onClick={() => void platform.hideWindow()}>
          <X size={14} aria-hidden />
        </button>
      </header>
      <section className="widget-body">
        <button
          type="button"
          className="widget-record"
          data-recording={mirror.isRecording || undefined}
          data-no-drag
          aria-label={mirror.isRecording ? t("widget.stop") : t("widget.record")}
          onClick={() => {
            setFailure(null);
            emit("global-record-toggle").catch(() => {});
          }}
        >
          <span key={mirror.isRecording ? "stop" : "mic"} className="widget-record-icon">
            {mirror.isRecording ? <Square size={20} fill="currentColor" aria-hidden /> : <Mic size={22} aria-hidden />}
          </span>
        </button>
        <div className="widget-readout">
          <output className="widget-time" data-testid="widget-time">
            {formatMinutesSeconds(mirror.duration)}
          </output>
          <span className="widget-status" data-testid="widget-status">
            {status}
          </span>
        </div>
      </section>
      {failed && (
        <p className="widget-failure" role="alert" data-testid="widget-failure">
          {failure}
        </p>
      )}
      {hasIdeas && (
        <section className="widget-ideas">
          <h2 className="widget-ideas-head">
            <Sparkles size={11} aria-hidden />
            {t("widget.latestIdeas")}
          </h2>
          <ul className="widget-cards">
            {cards.map((card) => (
              <li key={card.id} className="widget-card" data-status={card.status} data-enter={!initialIds.current?.has(card.id) || undefined}>
                <ul>
                  {card.bullets.map((bullet, i) => (
                    <li key={i} style={{ animationDelay: `${i * 0.04}s` }}>
                      <span aria-hidden>›</span> {bullet}
                    </li>
                  ))}
                </ul>
              </li>
            ))}
          </ul>
        </section>
      )}
      <footer className="widget-foot">
        <span>{`${modifierLabel()}+Shift+R`}</span>
        <button type="button" className="widget-open" data-no-drag onClick={() => void openApp()}>
          <ChevronUp size={12} aria-hidden />
          {t("widget.openApp")}
        </button>
      </footer>
    </main>
  );
}
