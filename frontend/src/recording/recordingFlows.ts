import type { Recording, Utterance } from "../ipc";
import { t } from "../i18n/i18n";
import type { Settings } from "../library/settingsStore";
import type { NotificationType } from "../shell/notifications";
import type { CaptureLock } from "../shell/updates/captureLock";
import { isNoSpaceError } from "./noSpace";
import type { RecordingState, StoppedRecording } from "./recorder";
import { effectiveProvider, localModel } from "../writing/providers";

export const DEFAULT_TITLE_MODEL = "qwen2.5:3b-instruct-q4_K_M";

/** The provisional title a session is finalized with: no ":" or ".", so it is also a safe file name. */
export function sessionTitle(now: Date): string {
  return `grabacion-${now.toISOString().replace(/[:.]/g, "-")}`;
}

export interface FlowRecorder {
  readonly state: RecordingState;
  startRecording(): Promise<void>;
  stopRecording(): Promise<StoppedRecording | null>;
  setPcmTap(tap: ((block: ArrayBuffer) => void) | null): void;
}

export type FlowLock = Pick<CaptureLock, "startCapture" | "finishCapture" | "cancelCapture" | "retryRelease">;

export interface FlowApi {
  finalizeRecording(sessionId: string, duration: number, title: string, folderId: string | null): Promise<Recording>;
  abortRecording(sessionId: string): Promise<unknown>;
  updateRecordingTranscription(id: string, transcription: string): Promise<Recording>;
  updateRecordingUtterances(id: string, utterances: Utterance[]): Promise<Recording>;
  suggestTitleFromTranscript(transcript: string, model: string | null, cloud: boolean): Promise<string | null>;
  renameRecording(id: string, newTitle: string): Promise<Recording>;
  /** Sends the saved recording's final text to the settings' webhook (the core reads them). */
  sendRecordingWebhook?(id: string): Promise<unknown>;
}

/** The webhook is in force when its switch is on and an address is set. */
export function webhookInForce(settings: Settings): boolean {
  const recording = group(settings.recording);
  return recording.webhookEnabled === true && typeof recording.webhookUrl === "string" && recording.webhookUrl.trim() !== "";
}

/** Live transcription's part in a recording. */
export interface LiveTranscription {
  /** Connects when it should, and takes the PCM blocks through `setPcmTap`. */
  attach(setPcmTap: (tap: ((block: ArrayBuffer) => void) | null) => void): void;
  /** Ends live text; resolves once its last words are in (a local final pass, a service's goodbye). */
  detach(): Promise<void> | void;
  finalTranscript(): string;
  utterances(): Utterance[];
}

/** Until live transcription is plugged in, a recording is audio only. */
export const AUDIO_ONLY: LiveTranscription = {
  attach: () => {},
  detach: () => {},
  finalTranscript: () => "",
  utterances: () => [],
};

/** What the flows change on the main screen. */
export interface FlowScreen {
  /** A new session: nothing selected, the chosen wiki active, the live text and the coach cleared. */
  beginSession(): void;
  /** The session was saved, discarded or cancelled: no wiki is active any more. */
  endSession(): void;
  /** The new recording goes first in the list, selected. */
  showSaved(recording: Recording): void;
  replaceRecording(recording: Recording): void;
  /** Asks whether a meeting summary should be written. */
  offerSummary(recording: Recording): void;
  /** Asks the folder assistant where the recording belongs; `folderId` is the folder it was saved into. */
  suggestFolder(recording: Recording, folderId?: string | null): void;
  /** A recording kept but not yet in the library (the disk is full): the list shows it as waiting. */
  showWaiting(): void;
}

export interface FlowDeps {
  recorder: FlowRecorder;
  lock: FlowLock;
  api: FlowApi;
  live: LiveTranscription;
  screen: FlowScreen;
  settings(): Settings;
  /** The folder chosen for the next recording. */
  recordFolderId(): string | null;
  notify(message: string, type: NotificationType): void;
  now?(): Date;
  /** A start asked for came to nothing; `reason` says why in the user's words. */
  startFailed?(reason: string): void;
  /** Settles once sessions left open by an earlier page are saved: a start waits for it, or
   * that save could take the new session for a leftover. */
  ready?(): Promise<void>;
}

type Group = Record<string, unknown>;
/** How long a saved recording's live text may take to finish before what is in is stored. */
const LAST_WORDS_WAIT_MS = 60_000;

const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

/**
 * The main screen's recording flows: the capture lock around every recording,
 * live transcription's attach and detach steps, the save or discard of the
 * session, and what follows a save.
 */
export class RecordingFlows {
  private starting = false;
  private stopping = false;
  private sessions = 0;
  private toggling = false;

  constructor(private readonly deps: FlowDeps) {}

  get busy(): boolean {
    return this.starting || this.stopping;
  }

  /** Resolves with whether a recording started; the user has been told why not. */
  async startRecordingFlow(): Promise<boolean> {
    if (this.starting || this.stopping) return false;
    this.starting = true;
    const { recorder, lock, screen, live } = this.deps;
    let reason: string | null = null;
    try {
      await this.deps.ready?.();
      const started = await lock.startCapture(async () => {
        try {
          await recorder.startRecording();
        } catch (err) {
          reason = err instanceof Error ? err.message : String(err);
          throw err;
        }
        return true;
      });
      if (!started) {
        this.deps.startFailed?.(reason ?? t("app.toast.startFailed"));
        return false;
      }
      this.sessions++;
      screen.beginSession();
      live.attach(recorder.setPcmTap);
      this.deps.notify(t("app.toast.recStarted"), "success");
      return true;
    } finally {
      this.starting = false;
      // Sources lost while starting: the automatic stop was refused then, so it happens now.
      if (recorder.state.isRecording && recorder.state.audioMode === "none") void this.stopRecordingFlow();
    }
  }

  /** Resolves with whether the recording was saved. */
  async stopRecordingFlow(): Promise<boolean> {
    if (this.stopping || this.starting) return false;
    let saved = false;
    this.stopping = true;
    const { recorder, lock, api, screen } = this.deps;
    try {
      recorder.setPcmTap(null);
      const lastWords = Promise.resolve(this.deps.live.detach()).catch(() => {});
      let stopped: StoppedRecording | null;
      try {
        stopped = await recorder.stopRecording();
      } catch (err) {
        console.error("[recording] the recording did not stop cleanly:", err);
        this.deps.notify(t("app.toast.saveFailed"), "error");
        return false;
      }
      if (!stopped) return false;
      const { sessionId, duration } = stopped;
      const settings = this.deps.settings();
      // A failed save keeps the capture lock: no other recording before it is resolved.
      await lock.finishCapture(async () => {
        if (group(settings.recording).saveRecording === false) {
          await api.abortRecording(sessionId);
          screen.endSession();
          this.deps.notify(t("app.toast.recDiscarded"), "info");
          return;
        }
        const title = sessionTitle(this.deps.now?.() ?? new Date());
        const folderId = this.deps.recordFolderId();
        let recording: Recording;
        try {
          recording = await api.finalizeRecording(sessionId, duration, title, folderId);
        } catch (err) {
          if (!isNoSpaceError(err)) throw err;
          // The session is over and its audio safe: the core adds it to the library, with this
          // title and project, once there is room. Nothing is left to hold the capture for.
          screen.endSession();
          screen.showWaiting();
          this.deps.notify(t("rec.keptNoSpace"), "warning");
          saved = true;
          return;
        }
        screen.endSession();
        saved = true;
        this.afterSave(recording, settings, recording.folderId ?? folderId, lastWords);
      });
      return saved;
    } finally {
      this.stopping = false;
    }
  }

  /** The live view's discard; `silent` leaves out the toast. */
  async cancelRecordingFlow(silent = false): Promise<void> {
    if (this.stopping || this.starting) return;
    this.stopping = true;
    const { recorder, lock, screen } = this.deps;
    try {
      recorder.setPcmTap(null);
      void Promise.resolve(this.deps.live.detach()).catch(() => {});
      const stopped = await recorder.stopRecording();
      if (!stopped) return;
      if (await lock.cancelCapture(stopped.sessionId)) {
        screen.endSession();
        if (!silent) this.deps.notify(t("app.toast.recCancelled"), "info");
      }
    } catch (err) {
      console.error("[recording] the recording did not stop cleanly:", err);
      this.deps.notify(t("app.toast.cancelFailed"), "error");
    } finally {
      this.stopping = false;
    }
  }

  /** The shortcut, the tray and the dock: stop when recording, else start. A press while one runs is ignored. */
  async toggle(): Promise<void> {
    if (this.toggling) return;
    this.toggling = true;
    try {
      if (this.deps.recorder.state.isRecording) await this.stopRecordingFlow();
      else await this.startRecordingFlow();
    } finally {
      this.toggling = false;
    }
  }

  /** Settings' retry: finish a failed discard and give the capture back. */
  async releaseStuckLock(): Promise<void> {
    if (this.deps.recorder.state.isRecording || this.busy) return;
    await this.deps.lock.retryRelease();
  }

  /** Shows the saved recording with the live text so far, then stores and names it; nothing here can undo the save. */
  private afterSave(recording: Recording, settings: Settings, folderId: string | null, lastWords: Promise<void>): void {
    const { screen, live } = this.deps;
    const transcript = live.finalTranscript();
    const utterances = live.utterances();
    let shown = recording;
    if (transcript !== "") shown = { ...shown, transcription: transcript };
    if (utterances.length > 0) shown = { ...shown, utterances };
    void this.storeWhenComplete(recording.id, settings, folderId, lastWords, { transcript, utterances });

    screen.showSaved(shown);
    this.deps.notify(t("app.toast.recSaved"), "success");
    if (group(settings.meetingSummary).enabledPromptOnStop !== false) screen.offerSummary(shown);
  }

  /**
   * The last words of live text may still be on their way when the recording is saved: they
   * are waited for (a while at most) so that the stored text is the whole of it.
   */
  private async storeWhenComplete(
    id: string,
    settings: Settings,
    folderId: string | null,
    lastWords: Promise<void>,
    atSave: { transcript: string; utterances: Utterance[] },
  ): Promise<void> {
    const session = this.sessions;
    let timer: ReturnType<typeof setTimeout> | undefined;
    await Promise.race([lastWords, new Promise<void>((resolve) => (timer = setTimeout(resolve, LAST_WORDS_WAIT_MS)))]);
    clearTimeout(timer);
    const { live } = this.deps;
    // A recording started meanwhile has live text of its own.
    const now = session === this.sessions ? { transcript: live.finalTranscript(), utterances: live.utterances() } : atSave;
    await this.storeLiveText(id, now.transcript, now.utterances, folderId);
    void this.deliverWebhook(id, settings);
    if (group(settings.naming).auto !== false && now.transcript.trim() !== "") await this.retitle(id, now.transcript, settings);
  }

  // One after the other, so the row shown last carries both.
  private async storeLiveText(id: string, transcript: string, utterances: Utterance[], folderId: string | null): Promise<void> {
    const { api, screen } = this.deps;
    if (transcript !== "") {
      try {
        const stored = await api.updateRecordingTranscription(id, transcript);
        screen.replaceRecording(stored);
        screen.suggestFolder(stored, stored.folderId ?? folderId);
      } catch (err) {
        console.warn("[recording] the live transcript was not stored:", err);
      }
    }
    if (utterances.length > 0) {
      try {
        screen.replaceRecording(await api.updateRecordingUtterances(id, utterances));
      } catch (err) {
        console.warn("[recording] the live utterances were not stored:", err);
      }
    }
  }

  /** After the save and the stored text; a failure is logged and told once, the recording stays. */
  private async deliverWebhook(id: string, settings: Settings): Promise<void> {
    const send = this.deps.api.sendRecordingWebhook;
    if (!send || !webhookInForce(settings)) return;
    try {
      await send(id);
    } catch (err) {
      const reason = err instanceof Error ? err.message : typeof err === "string" ? err : JSON.stringify(err);
      console.warn("[recording] the webhook did not take the transcript:", err);
      this.deps.notify(t("webhook.failed", { error: reason }), "warning");
    }
  }

  private async retitle(id: string, transcript: string, settings: Settings): Promise<void> {
    const coach = group(settings.aiCoach);
    try {
      const title = await this.deps.api.suggestTitleFromTranscript(
        transcript,
        localModel(coach),
        effectiveProvider(coach) === "parlova-cloud",
      );
      if (typeof title === "string" && title.length >= 3) {
        this.deps.screen.replaceRecording(await this.deps.api.renameRecording(id, title));
      }
    } catch (err) {
      console.warn("[recording] no title from the transcript:", err);
    }
  }
}
