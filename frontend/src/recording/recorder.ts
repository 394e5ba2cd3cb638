import { t } from "../i18n/i18n";
import { errorSentence } from "../shell/plainErrors";
import { newCaptureId, type AudioMode } from "./audioMode";
import { isNoSpaceError } from "./noSpace";
import { RecordingStopwatch } from "./stopwatch";
import { AudioWriteQueue, WriteBacklogFull, messageOf } from "./writeQueue";

/** The recording as the screens draw it and the widget mirrors it. */
export interface RecordingState {
  isRecording: boolean;
  isPaused: boolean;
  /** Seconds recorded, paused time left out. */
  duration: number;
  audioData: Float32Array | null;
  audioMode: AudioMode;
  audioWarning: string | null;
}

export const IDLE_RECORDING: RecordingState = {
  isRecording: false,
  isPaused: false,
  duration: 0,
  audioData: null,
  audioMode: "none",
  audioWarning: null,
};

/** What the recorder needs of the core. */
export interface RecorderApi {
  startStreamingRecording(sampleRate: number, channels: number): Promise<string>;
  writeAudioChunk(sessionId: string, chunk: Uint8Array): Promise<unknown>;
  abortRecording(sessionId: string): Promise<unknown>;
}

/** The audio graph as the recorder drives it (`AudioGraph` in the page). */
export interface RecorderAudio {
  readonly micActive: boolean;
  readonly systemActive: boolean;
  readonly sourceWarning: string | null;
  readonly captureFailure: string | null;
  /** The system audio has delivered sound to the current mix. */
  readonly systemFlowing?: boolean;
  /** Why the microphone did not open, in the user's words. */
  readonly micProblem?: string | null;
  /** The sound server is gone: a start would hear nothing. */
  readonly soundGone?: boolean;
  soundServerChanged?(present: boolean): void;
  readonly analyserRef: { readonly current: AnalyserNode | null };
  resetWarnings(): void;
  openMicrophone(): Promise<MediaStream | null>;
  buildAudioGraph(mic: MediaStream | null, onBlock: (block: ArrayBuffer) => void): Promise<{ nativeSystemInputReady: boolean }>;
  startSystemSource(captureId: string): Promise<boolean>;
  watchMicrophone(): void;
  currentMode(): { audioMode: AudioMode; audioWarning: string | null };
  setCaptureFailure(text: string): void;
  /** Milliseconds of audio rendered by the current graph. */
  clockMs(): number;
  pause(): void;
  resume(): void;
  getAudioData(): Float32Array | null;
  closeAudioSources(): Promise<void>;
  /** The page goes away: everything the graph holds is let go. */
  dispose?(): Promise<void>;
}

export interface RecorderTimers {
  setInterval(run: () => void, ms: number): number;
  clearInterval(id: number): void;
}

export interface StoppedRecording {
  sessionId: string;
  duration: number;
}

export const DURATION_TICK_MS = 250;
/**
 * How long a start waits for the first sound. A microphone that opened passes its sound on
 * within a second, and the system audio its first chunk; a start that hears nothing by then
 * would keep nothing, so it is told as failed instead of shown as recording.
 */
export const FIRST_SOUND_MS = 5000;
/** The length of one block of the mix. */
const BLOCK_MS = 100;
const BINS_WITHOUT_ANALYSER = 256;

/**
 * One capture from start to stop: the core's session, the audio graph, the
 * stopwatch, and every 100 ms block sent both to the session file (one write
 * at a time, the blocks that waited meanwhile joined) and to whoever listens
 * on the PCM tap.
 */
export class Recorder {
  private current: RecordingState = IDLE_RECORDING;
  private readonly listeners = new Set<() => void>();
  private sessionId: string | null = null;
  private queue: AudioWriteQueue | null = null;
  private pcmTap: ((block: ArrayBuffer) => void) | null = null;
  private readonly stopwatch: RecordingStopwatch;
  private durationTimer: number | null = null;
  private stopping = false;
  /** Sound has reached the current recording; until then blocks are silence of the opening capture. */
  private flowing = false;
  /** Blocks of silence the mix handed over since the start, before any sound. */
  private silentBlocks = 0;
  /** Blocks with sound that came before the session was open. */
  private early: Uint8Array[] = [];
  private soundArrived: (() => void) | null = null;

  /**
   * `audio` is built by the caller with `stopDurationTimer` as its teardown
   * hook. The stopwatch runs on the audio clock unless told otherwise, so the
   * duration matches what the file holds.
   */
  constructor(
    private readonly api: RecorderApi,
    private readonly audio: RecorderAudio,
    private readonly timers: RecorderTimers = window,
    now: () => number = () => audio.clockMs(),
  ) {
    this.stopwatch = new RecordingStopwatch(now);
  }

  readonly getState = (): RecordingState => this.current;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get state(): RecordingState {
    return this.current;
  }

  get analyserRef(): { readonly current: AnalyserNode | null } {
    return this.audio.analyserRef;
  }

  /** Who receives every block besides the file (live transcription); null for nobody. */
  readonly setPcmTap = (tap: ((block: ArrayBuffer) => void) | null): void => {
    this.pcmTap = tap;
  };

  readonly getAudioData = (): Float32Array | null => this.audio.getAudioData();

  /** The graph reports lost sources here. */
  readonly onModeChange = (mode: { audioMode: AudioMode; audioWarning: string | null }): void => {
    if (this.current.isRecording) this.set(mode);
  };

  /** The core saw the sound server come or go. */
  readonly soundServerChanged = (present: boolean): void => {
    this.audio.soundServerChanged?.(present);
  };

  readonly stopDurationTimer = (): void => {
    if (this.durationTimer === null) return;
    this.timers.clearInterval(this.durationTimer);
    this.durationTimer = null;
  };

  /**
   * Resolves once sound flows into the session; rejects with a text for the user when nothing
   * could be recorded. The session and the microphone open side by side, and the file begins
   * with the first sound, not with the silence of a capture that is still opening.
   */
  async startRecording(): Promise<void> {
    await this.closeAudioSources();
    this.stopping = false;
    this.flowing = false;
    this.silentBlocks = 0;
    this.early = [];
    this.audio.resetWarnings();
    if (this.current.audioWarning !== null) this.set({ audioWarning: null });
    if (this.audio.soundGone) {
      // Refused before a session is opened or the media stack touched: nothing to keep.
      const reason = t("ar.startFailed", { error: t("ar.noSoundServer") });
      this.current = IDLE_RECORDING;
      this.set({ audioWarning: reason });
      throw new Error(reason);
    }
    let opened: string | null = null;
    const session = this.api.startStreamingRecording(48000, 1).then((id) => (opened = id));
    // Waited for below, after the sources; a failure meanwhile is not one of its own.
    session.catch(() => {});
    try {
      const mic = await this.audio.openMicrophone();
      const { nativeSystemInputReady } = await this.audio.buildAudioGraph(mic, this.onBlock);
      if (this.audio.captureFailure !== null) await this.closeAudioSources();
      else if (nativeSystemInputReady) await this.audio.startSystemSource(newCaptureId());
      if (!this.audio.micActive && !this.audio.systemActive && this.audio.captureFailure === null) {
        const why = [this.audio.micProblem, this.audio.sourceWarning].filter((w): w is string => typeof w === "string" && w !== "");
        throw new Error(why.length > 0 ? why.join(" ") : t("ar.noAccess"));
      }

      const sessionId = await session;
      this.sessionId = sessionId;
      this.queue = new AudioWriteQueue(
        (chunk) => this.api.writeAudioChunk(sessionId, chunk),
        {},
        (error) => this.onWriteFailure(error),
      );
      for (const block of this.early) this.queue.enqueue(block);
      this.early = [];
      await this.firstSound();

      this.audio.watchMicrophone();
      const bins = this.audio.analyserRef.current?.frequencyBinCount ?? BINS_WITHOUT_ANALYSER;
      this.set({
        isRecording: true,
        isPaused: false,
        duration: this.stopwatch.elapsedSeconds(),
        audioData: new Float32Array(bins),
        ...this.audio.currentMode(),
      });
      this.durationTimer = this.timers.setInterval(() => {
        if (!this.current.isPaused) this.set({ duration: this.stopwatch.elapsedSeconds() });
      }, DURATION_TICK_MS);
    } catch (err) {
      this.sessionId = null;
      this.queue?.stopAccepting();
      this.queue = null;
      this.early = [];
      this.soundArrived = null;
      await session.catch(() => {});
      if (opened !== null) {
        await this.api.abortRecording(opened).catch((abortErr: unknown) => console.error("[recording] abort after a failed start:", abortErr));
      }
      await this.closeAudioSources();
      const reason = t("ar.startFailed", { error: messageOf(err) });
      // The dock says it until the next start.
      this.current = IDLE_RECORDING;
      this.set({ audioWarning: reason });
      throw new Error(reason);
    }
  }

  /** Resolves with the first sound; rejects when none comes within FIRST_SOUND_MS. */
  private firstSound(): Promise<void> {
    if (this.flowing) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const limit = setTimeout(() => {
        if (this.audio.systemFlowing && this.silentBlocks >= FIRST_SOUND_MS / BLOCK_MS / 2) {
          // The mix runs and the system audio is live; only the meeting is quiet (a muted
          // microphone, nobody speaking yet): that is a recording, from here on. A mix that
          // hands over nothing is no recording, whatever the system audio does.
          this.flowing = true;
          this.stopwatch.start();
          this.soundArrived = null;
          resolve();
          return;
        }
        this.soundArrived = null;
        console.warn(`[recording] no sound within ${FIRST_SOUND_MS} ms of the start; the audio clock read ${Math.round(this.audio.clockMs())} ms`);
        reject(new Error(t("ar.noSound")));
      }, FIRST_SOUND_MS);
      this.soundArrived = () => {
        clearTimeout(limit);
        this.soundArrived = null;
        resolve();
      };
    });
  }

  /**
   * Stops the capture and waits until every accepted block is in the file.
   * Resolves with the session and its duration, or null when there was none
   * or a stop is already under way.
   */
  async stopRecording(): Promise<StoppedRecording | null> {
    if (this.stopping) return null;
    this.stopping = true;
    // Read and forgotten before any wait: a teardown meanwhile must not discard a session being saved.
    const sessionId = this.sessionId;
    const duration = this.stopwatch.elapsedSeconds();
    this.sessionId = null;
    const queue = this.queue;
    queue?.stopAccepting();
    await this.closeAudioSources();
    await queue?.drain();
    this.queue = null;
    this.current = IDLE_RECORDING;
    this.set({ duration });
    return sessionId === null ? null : { sessionId, duration };
  }

  readonly pauseRecording = (): void => {
    if (!this.current.isRecording || this.current.isPaused) return;
    this.audio.pause();
    this.stopwatch.pause();
    this.set({ isPaused: true, duration: this.stopwatch.elapsedSeconds() });
  };

  readonly resumeRecording = (): void => {
    if (!this.current.isRecording || !this.current.isPaused) return;
    this.audio.resume();
    this.stopwatch.resume();
    this.set({ isPaused: false });
  };

  /** The screen went away: whatever was being recorded is discarded. */
  dispose(): void {
    const sessionId = this.sessionId;
    this.sessionId = null;
    this.queue?.stopAccepting();
    this.queue = null;
    if (sessionId !== null) {
      this.api.abortRecording(sessionId).catch((err: unknown) => console.error("[recording] abort on leaving:", err));
    }
    this.stopDurationTimer();
    void (this.audio.dispose?.() ?? this.audio.closeAudioSources());
  }

  private closeAudioSources(): Promise<void> {
    this.stopDurationTimer();
    return this.audio.closeAudioSources();
  }

  private readonly onBlock = (block: ArrayBuffer): void => {
    if (!this.flowing) {
      // A capture that is still opening hands the mix exact silence; the recording begins
      // with its first sound. Without a microphone it begins once the system audio delivers,
      // silent or not; with one, silent system audio does not begin it before the microphone.
      const from = this.audio.systemFlowing && !this.audio.micActive ? 0 : firstSoundAt(block);
      if (from < 0) {
        this.silentBlocks++;
        return;
      }
      if (from > 0) block = block.slice(from * 2);
      this.flowing = true;
      this.stopwatch.start();
      this.soundArrived?.();
    }
    // The tap hands its buffer on; the file gets a copy of its own.
    const copy = new Uint8Array(block.slice(0));
    if (this.queue) this.queue.enqueue(copy);
    else if (this.sessionId === null && !this.stopping) this.early.push(copy);
    this.pcmTap?.(block);
  };

  private onWriteFailure(error: Error): void {
    const text = isNoSpaceError(error)
      ? t("ar.noSpace")
      : error instanceof WriteBacklogFull
        ? t("ar.writeBacklogFull")
        : t("ar.captureStopped", { error: errorSentence(error, t("err.technical")) });
    console.error("[recording] the file takes no more audio; capture stops:", error.message);
    // Live transcription gets no more of a recording that is no longer being kept.
    this.pcmTap = null;
    this.audio.setCaptureFailure(text);
    this.closeAudioSources().catch((err: unknown) => console.error("[recording] teardown after a write failure:", err));
  }

  private set(changes: Partial<RecordingState>): void {
    this.current = { ...this.current, ...changes };
    for (const listener of [...this.listeners]) listener();
  }
}

/** The index of the first sample that is not silence in a block of 16-bit samples, or -1. */
export function firstSoundAt(block: ArrayBuffer): number {
  const samples = new Int16Array(block, 0, block.byteLength >> 1);
  for (let i = 0; i < samples.length; i++) if (samples[i] !== 0) return i;
  return -1;
}
