import { useCallback, useEffect, useRef, useState } from "react";
import { t } from "../i18n/i18n";
import { appApi, audioApi, emit, listen, type Recording } from "../ipc";
import type { Settings } from "../library/settingsStore";
import { START_FAILED_EVENT } from "../shell/mirror";
import type { ShowNotification } from "../shell/notifications";
import type { CaptureLock } from "../shell/updates/captureLock";
import { withCloudCredits, type TitleCredits } from "../writing/titleRequest";
import { useSpeechActivity } from "./analyserHooks";
import { RecordingFlows, type FlowScreen, type LiveTranscription } from "./recordingFlows";
import { SummaryOffer } from "./summaryOffer";
import type { useRecordingController } from "./useRecordingController";

/** Someone else running the capture through the flows (the setup's test call). */
export interface CaptureBorrower {
  /** While true a toggle or a lost source ends the borrower's run; nothing saves the capture. */
  readonly holds: boolean;
  stop(): void;
}

export interface RecordingSessionOptions {
  capture: ReturnType<typeof useRecordingController>;
  /** The flows reserve and give back the capture through it. */
  lock: CaptureLock;
  live: LiveTranscription;
  /** What the flows change on the screen, read at the moment they run. */
  screen: Omit<FlowScreen, "showWaiting">;
  settings: Settings;
  /** The folder chosen for the next recording. */
  recordFolderId: string | null;
  notify: ShowNotification;
  /** The library is listed once the sessions an earlier page left open are saved. */
  reloadRecordings(): Promise<void>;
  recordingsSettled(): void;
  /** The cloud credits a title written by the cloud after a stop moves. */
  credits?: TitleCredits;
}

/**
 * The main window's recording sessions: the flows that start, save and cancel them, the
 * global shortcut, the automatic stop when every source is lost, and the save at start of
 * sessions a reload left open.
 */
export function useRecordingSession(o: RecordingSessionOptions) {
  const { recorder, recordingState } = o.capture;
  const { isRecording, isPaused, duration, audioMode } = recordingState;
  const captureLock = o.lock;
  const latest = useRef(o);
  latest.current = o;

  // When the coach arrives it reads these: the session's start and the last time speech was heard.
  const speech = useSpeechActivity(o.capture.analyserRef, isRecording && !isPaused);
  const startedAt = useRef(0);
  const openSessionsSaved = useRef<Promise<void>>(Promise.resolve());
  const borrower = useRef<CaptureBorrower | null>(null);
  // A stop from the background saves while this window is out of sight: the offer waits for it.
  const [summaryOffer] = useState(() => new SummaryOffer<Recording>(document, (r) => latest.current.screen.offerSummary(r)));
  useEffect(() => () => summaryOffer.dispose(), [summaryOffer]);

  const [flows] = useState(
    () =>
      new RecordingFlows({
        recorder,
        lock: captureLock,
        ready: () => openSessionsSaved.current,
        api: {
          finalizeRecording: audioApi.finalizeRecording,
          abortRecording: appApi.abortRecording,
          updateRecordingTranscription: appApi.updateRecordingTranscription,
          updateRecordingUtterances: appApi.updateRecordingUtterances,
          suggestTitleFromTranscript: withCloudCredits(appApi.suggestTitleFromTranscript, () => latest.current.credits),
          renameRecording: appApi.renameRecording,
          sendRecordingWebhook: appApi.sendRecordingWebhook,
        },
        live: o.live,
        screen: {
          beginSession: () => {
            latest.current.screen.beginSession();
            startedAt.current = performance.now();
          },
          endSession: () => latest.current.screen.endSession(),
          showSaved: (r) => latest.current.screen.showSaved(r),
          replaceRecording: (r) => latest.current.screen.replaceRecording(r),
          offerSummary: (r) => summaryOffer.offer(r),
          suggestFolder: (r, folderId) => latest.current.screen.suggestFolder(r, folderId),
          // The listing names the recordings waiting to be saved.
          showWaiting: () => void latest.current.reloadRecordings(),
        },
        settings: () => latest.current.settings,
        recordFolderId: () => latest.current.recordFolderId,
        notify: o.notify,
        startFailed: (reason) => tellStartFailed(reason),
      }),
  );

  // A borrower owns the capture while it runs: a toggle (the shortcut, the tray, the widget)
  // ends the borrower's run instead of saving the capture.
  const toggleRecording = useCallback(() => {
    if (borrower.current?.holds) borrower.current.stop();
    else void flows.toggle();
  }, [flows]);
  const stopRecording = useCallback(() => void flows.stopRecordingFlow(), [flows]);
  const cancelRecording = useCallback(() => void flows.cancelRecordingFlow(), [flows]);

  // The widget follows every change; once a capture has ended the install button may come back.
  useEffect(() => {
    captureLock.publishRecordingState({ isRecording, isPaused, duration, audio: audioMode }).catch(() => {});
  }, [captureLock, isRecording, isPaused, duration, audioMode]);

  // Every source lost, or the file refused a block: keep what was recorded.
  useEffect(() => {
    if (isRecording && audioMode === "none") {
      if (borrower.current?.holds) {
        borrower.current.stop();
        return;
      }
      flows.stopRecordingFlow().catch((err: unknown) => console.error("[recording] automatic stop failed:", err));
    }
  }, [flows, isRecording, audioMode]);

  useEffect(() => {
    let live = true;
    const { notify, reloadRecordings, recordingsSettled } = latest.current;
    // A session still open belongs to a page that went away (a reload during a recording):
    // it is saved first, so it shows in the list and a new recording can start at once.
    const saving = appApi
      .finalizeOpenSessions()
      .then(
        async (saved) => {
          if (!live || !Array.isArray(saved) || saved.length === 0) return;
          notify(t("lib.savedAfterReload"), "info");
          await captureLock.release().catch((err: unknown) => console.warn("[recording] lock release failed:", err));
        },
        (err: unknown) => console.warn("[recording] open sessions could not be saved:", err),
      )
      .then(() => {
        if (live) void reloadRecordings().then(() => live && recordingsSettled());
      });
    openSessionsSaved.current = saving.then(() => undefined);
    return () => {
      live = false;
    };
  }, [captureLock]);

  // The sound server went away: a recording that runs ends and is saved with what it got, and
  // no start touches the media stack until the server is back.
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let disposed = false;
    void listen<{ present?: unknown }>("sound-server", ({ payload }) => {
      const present = payload?.present !== false;
      recorder.soundServerChanged(present);
      if (present || !recorder.state.isRecording) return;
      if (borrower.current?.holds) {
        borrower.current.stop();
        return;
      }
      void flows.stopRecordingFlow().then((saved) => saved && tellSoundGone(latest.current.notify));
    }).then((fn) => {
      if (disposed) fn();
      else unlisten = fn;
    });
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [flows, recorder]);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let disposed = false;
    void listen("global-record-toggle", () => toggleRecording()).then((fn) => {
      if (disposed) fn();
      else unlisten = fn;
    });
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [toggleRecording]);

  return {
    flows,
    toggleRecording,
    stopRecording,
    cancelRecording,
    /** Hands the capture to a borrower (or back, with null) as of this render. */
    lendCapture: (next: CaptureBorrower | null) => {
      borrower.current = next;
    },
    sessionStartedAt: () => startedAt.current,
    lastSpeechAtRef: speech.lastSpeechAtRef,
  };
}

export type RecordingSession = ReturnType<typeof useRecordingSession>;

/**
 * A start asked for from the tray, the shortcut or the widget may fail while this window is
 * hidden, minimised or behind others, where its toast goes unseen: the widget shows the
 * reason, and the desktop too unless this window is in front.
 */
export function tellStartFailed(reason: string, page: Pick<Document, "visibilityState" | "hasFocus"> = document): void {
  emit(START_FAILED_EVENT, { message: reason }).catch((err: unknown) => console.warn("[recording] the widget was not told:", err));
  if (page.visibilityState === "visible" && page.hasFocus()) return;
  appApi
    .showNotification(t("rec.notRecordingTitle"), reason)
    .catch((err: unknown) => console.warn("[recording] no desktop notification:", err));
}

/** A recording that ended because the sound server went away: said in the window and, when it is out of sight, on the desktop. */
export function tellSoundGone(notify: ShowNotification, page: Pick<Document, "visibilityState" | "hasFocus"> = document): void {
  notify(t("rec.soundGoneSaved"), "warning");
  if (page.visibilityState === "visible" && page.hasFocus()) return;
  appApi
    .showNotification(t("rec.soundGoneTitle"), t("rec.soundGoneSaved"))
    .catch((err: unknown) => console.warn("[recording] no desktop notification:", err));
}
