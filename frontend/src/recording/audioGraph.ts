import { audioApi, type CaptureError, type SystemAudioChunk, type SystemAudioInfo, type UnlistenFn } from "../ipc";
import { t } from "../i18n/i18n";
import { MIC_DEVICE_KEY } from "../library/RecordingSettings";
import { readStored } from "../shell/storage";
import { audioModeFor, type AudioMode, type SourceFlags } from "./audioMode";
import { microphoneError, plainError } from "../shell/plainErrors";
import { messageOf } from "./writeQueue";

export const SAMPLE_RATE = 48000;

// Noise suppression helps a laptop microphone; echo cancellation and automatic
// gain would fight the system audio that is mixed in afterwards.
const MIC_CONSTRAINTS: MediaTrackConstraints = {
  echoCancellation: false,
  noiseSuppression: true,
  autoGainControl: false,
  sampleRate: SAMPLE_RATE,
  channelCount: 1,
};

/**
 * How long the microphone may take to answer before the start gives up on it. A device
 * opens within a second or two; a request that is still unanswered after this is held
 * somewhere (the system, the browser), and a recording that waited for it would keep
 * nothing but a header.
 */
export const MIC_ANSWER_MS = 8000;

/** The microphone request got no answer in time. */
class MicrophoneSilent extends Error {}

/** Where a worklet module is served: built files at the root, sources under the dev server. */
export function workletUrl(name: "pcm-tap-worklet" | "pcm-source-worklet"): string {
  return import.meta.env.DEV ? `/src/recording/worklets/${name}.ts` : `/${name}.js`;
}

/** What the graph needs of the core's system-audio capture. */
export interface SystemAudioBridge {
  start(captureId: string): Promise<unknown>;
  /** null stops whatever capture runs. */
  stop(captureId: string | null): Promise<unknown>;
  onInfo(handler: (info: SystemAudioInfo) => void): Promise<UnlistenFn>;
  onChunk(handler: (chunk: SystemAudioChunk) => void): Promise<UnlistenFn>;
  onError(handler: (error: CaptureError) => void): Promise<UnlistenFn>;
}

/** Media devices asked through a frame made for one request, and the frame's removal. */
export interface MicrophoneFrame {
  mediaDevices: Pick<MediaDevices, "getUserMedia"> | undefined;
  /** Removes the frame, which ends whatever it opened. */
  release(): void;
}

export interface AudioGraphEnvironment {
  mediaDevices: Pick<MediaDevices, "getUserMedia"> | undefined;
  /** A frame of its own for each microphone request; without it `mediaDevices` serve. */
  microphoneFrame?(): MicrophoneFrame;
  createContext(): AudioContext;
  systemAudio: SystemAudioBridge;
  /** The chosen microphone's device id; null for the system default. */
  storedMicId(): string | null;
}

/**
 * WebKit grants a page's later microphone requests from what it granted before, and holds
 * such a grant for as long as the window is hidden or minimised: a second recording started
 * from the tray, the shortcut or the widget would wait for the window to come back. A request
 * from a frame that never asked before is put to the window's own permission handler, which
 * answers at once, shown or not. So every request after the page's first comes from a new,
 * empty frame of this page.
 */
function browserMicrophoneFrame(): MicrophoneFrame {
  const frame = document.createElement("iframe");
  frame.hidden = true;
  frame.setAttribute("aria-hidden", "true");
  frame.tabIndex = -1;
  document.body.appendChild(frame);
  return {
    mediaDevices: frame.contentWindow?.navigator.mediaDevices,
    release: () => frame.remove(),
  };
}

export function browserAudioEnvironment(): AudioGraphEnvironment {
  return {
    mediaDevices: navigator.mediaDevices,
    microphoneFrame: browserMicrophoneFrame,
    createContext: () => new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: "interactive" }),
    systemAudio: {
      start: audioApi.startSystemAudioCapture,
      stop: audioApi.stopSystemAudioCapture,
      onInfo: audioApi.onSystemAudioInfo,
      onChunk: audioApi.onSystemAudioChunk,
      onError: audioApi.onSystemAudioError,
    },
    storedMicId: () => readStored(MIC_DEVICE_KEY) || null,
  };
}

export interface AudioGraphEvents {
  /** The sources changed during a recording. */
  onModeChange(mode: { audioMode: AudioMode; audioWarning: string | null }): void;
  /** A teardown begins: whatever reads the graph on a timer stops now. */
  onTeardown(): void;
}

/**
 * The recording's Web Audio graph: the microphone and the system audio summed
 * on one bus at 48 kHz, an analyser for the meters, and the tap that cuts the
 * mix into PCM blocks. Nothing is connected to the speakers.
 */
export class AudioGraph implements SourceFlags {
  micActive = false;
  systemActive = false;
  sourceWarning: string | null = null;
  captureFailure: string | null = null;
  /** Why the microphone did not open, in the user's words. */
  micProblem: string | null = null;
  readonly analyserRef: { current: AnalyserNode | null } = { current: null };

  // One context for the life of the page, suspended between recordings. WebKit starts a
  // context made while the window is hidden or minimised only once the page itself captures
  // (its first microphone request does; the later ones come from frames, whose capture is
  // theirs), while a context that ran once it resumes, shown or not. Its worklets load once.
  private context: AudioContext | null = null;
  private modules: { context: AudioContext; source: Promise<void>; tap: Promise<void> } | null = null;
  private micStream: MediaStream | null = null;
  private micFrame: MicrophoneFrame | null = null;
  private askedBefore = false;
  private micSource: MediaStreamAudioSourceNode | null = null;
  private graphNodes: AudioNode[] = [];
  /** The system audio has delivered sound to this recording's mix. */
  systemFlowing = false;
  private mixedStream: MediaStream | null = null;
  private tapNode: AudioWorkletNode | null = null;
  private sourcePort: MessagePort | null = null;
  private captureId: string | null = null;
  private listeners: UnlistenFn[] = [];
  private endedHandlers: Array<[MediaStreamTrack, () => void]> = [];
  private teardown: Promise<void> | null = null;
  private paused = false;
  private lastClockMs = 0;
  /** The sound server went away; nothing in the media stack is touched until it is back. */
  soundGone = false;

  constructor(
    private readonly env: AudioGraphEnvironment,
    private readonly events: AudioGraphEvents,
  ) {}

  /**
   * The sound server came or went. A context whose server went away cannot be resumed
   * (WebKit's audio waits for a server that never answers it, holding the page), nor closed:
   * it is let go untouched, and the next recording makes a new one.
   */
  soundServerChanged(present: boolean): void {
    const left = this.soundGone;
    this.soundGone = !present;
    if (!present || !left || !this.context) return;
    this.context = null;
    this.modules = null;
  }

  /** Forgets why the last recording lost its sources. */
  resetWarnings(): void {
    this.sourceWarning = null;
    this.captureFailure = null;
    this.micProblem = null;
  }

  /** The chosen microphone, else the default one; null when neither opens. */
  async openMicrophone(): Promise<MediaStream | null> {
    // The context gets going while the microphone opens.
    if (this.env.microphoneFrame) this.readyContext();
    this.micStream = await this.requestMicrophone();
    this.micActive = this.micStream !== null;
    return this.micStream;
  }

  private async requestMicrophone(): Promise<MediaStream | null> {
    this.micFrame?.release();
    // The page's own first request starts its context, even out of sight (see `context`);
    // every later one comes from a frame of its own (see browserMicrophoneFrame).
    this.micFrame = this.askedBefore ? (this.env.microphoneFrame?.() ?? null) : null;
    this.askedBefore = true;
    const devices = this.micFrame ? this.micFrame.mediaDevices : this.env.mediaDevices;
    if (!devices?.getUserMedia) {
      console.warn("Microphone capture is unavailable:", "no media devices");
      this.micProblem = t("err.micFailed");
      return null;
    }
    const deviceId = this.env.storedMicId();
    if (deviceId) {
      try {
        return await this.askMicrophone(devices, { audio: { ...MIC_CONSTRAINTS, deviceId: { exact: deviceId } }, video: false });
      } catch (err) {
        // A request that was held would be held again: no second wait for the default.
        if (err instanceof MicrophoneSilent) return this.noAnswer();
        console.warn(t("ar.selectedMicGone"), err);
      }
    }
    try {
      return await this.askMicrophone(devices, { audio: MIC_CONSTRAINTS, video: false });
    } catch (err) {
      if (err instanceof MicrophoneSilent) return this.noAnswer();
      this.micProblem = microphoneError(err);
      return null;
    }
  }

  /**
   * One microphone request, given up after MIC_ANSWER_MS. A stream that comes after that
   * is closed at once: nothing records it.
   */
  private async askMicrophone(devices: Pick<MediaDevices, "getUserMedia">, constraints: MediaStreamConstraints): Promise<MediaStream> {
    const request = devices.getUserMedia(constraints);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new MicrophoneSilent()), MIC_ANSWER_MS);
    });
    try {
      return await Promise.race([request, late]);
    } catch (err) {
      if (err instanceof MicrophoneSilent) {
        request.then(
          (stream) => {
            console.warn("[audio] the microphone answered too late and was closed again");
            for (const track of stream.getTracks()) track.stop();
          },
          () => {},
        );
      }
      throw err;
    } finally {
      clearTimeout(timer);
    }
  }

  private noAnswer(): null {
    console.warn(`[audio] the microphone did not answer within ${MIC_ANSWER_MS} ms`);
    this.micProblem = t("ar.micNoAnswer");
    return null;
  }

  /**
   * Builds the mix. A system-audio source that cannot be set up leaves a
   * warning and the microphone alone; a tap that cannot be set up fails the build.
   */
  async buildAudioGraph(
    mic: MediaStream | null,
    onBlock: (block: ArrayBuffer) => void,
  ): Promise<{ mixedStream: MediaStream; nativeSystemInputReady: boolean }> {
    const { context, source: sourceModule, tap: tapModule } = this.readyContext();
    this.systemFlowing = false;
    const destination = context.createMediaStreamDestination();
    const bus = context.createGain();
    bus.connect(destination);
    this.graphNodes = [bus];
    if (mic) {
      this.micSource = context.createMediaStreamSource(mic);
      this.micSource.connect(bus);
    }

    let nativeSystemInputReady = false;
    try {
      await sourceModule;
      const source = new AudioWorkletNode(context, "pcm-source-processor", {
        numberOfInputs: 0,
        numberOfOutputs: 1,
        outputChannelCount: [1],
      });
      const level = context.createGain();
      level.gain.value = 0.9;
      source.connect(level).connect(bus);
      this.graphNodes.push(source, level);
      this.sourcePort = source.port;
      nativeSystemInputReady = true;
    } catch (err) {
      this.sourceWarning = t("ar.mixerFailed", { error: messageOf(err) });
    }

    const analyser = context.createAnalyser();
    analyser.fftSize = 512;
    analyser.smoothingTimeConstant = 0.8;
    bus.connect(analyser);
    this.graphNodes.push(analyser);
    this.analyserRef.current = analyser;

    try {
      await tapModule;
    } catch (err) {
      // Tried again at the next start.
      this.modules = null;
      throw err;
    }
    const tap = new AudioWorkletNode(context, "pcm-tap-processor", {
      numberOfInputs: 1,
      numberOfOutputs: 0,
      channelCount: 1,
      channelCountMode: "explicit",
      channelInterpretation: "speakers",
    });
    tap.port.onmessage = (event: MessageEvent) => {
      onBlock(event.data as ArrayBuffer);
      tap.port.postMessage("taken");
    };
    bus.connect(tap);
    this.tapNode = tap;
    this.mixedStream = destination.stream;
    return { mixedStream: destination.stream, nativeSystemInputReady };
  }

  /** The page's context, running, with its worklet modules on their way. */
  private readyContext(): { context: AudioContext; source: Promise<void>; tap: Promise<void> } {
    let context = this.context;
    if (!context || context.state === "closed") {
      context = this.env.createContext();
      this.context = context;
      this.modules = null;
    }
    // Made or suspended earlier: it runs again now, whether the window is shown or not.
    if (context.state !== "running") context.resume().catch((err: unknown) => console.warn("Could not resume the audio context:", err));
    if (!this.modules || this.modules.context !== context) {
      const source = context.audioWorklet.addModule(workletUrl("pcm-source-worklet"));
      const tap = context.audioWorklet.addModule(workletUrl("pcm-tap-worklet"));
      // Read later, maybe not at all: a failure here is not one of its own.
      source.catch(() => {});
      tap.catch(() => {});
      this.modules = { context, source, tap };
    }
    return this.modules;
  }

  /** Starts the core's capture of the system's output and plays it into the mix. */
  async startSystemSource(captureId: string): Promise<boolean> {
    this.captureId = captureId;
    const system = this.env.systemAudio;
    // Events of an earlier capture may still arrive; only this one's count.
    const mine = (payload: { captureId?: unknown } | null) => payload?.captureId === captureId;
    // Listening first: the info event goes out before the start command answers.
    const unsubscribe = await Promise.all([
      system.onInfo((info) => {
        if (mine(info)) console.info(`System audio active through ${info.source}`);
      }),
      system.onChunk((chunk) => {
        if (mine(chunk)) this.playChunk(chunk);
      }),
      system.onError((error) => {
        if (!mine(error)) return;
        const text = plainError(error.message);
        this.sourceWarning = text;
        this.systemActive = false;
        this.updateAudioMode(text);
      }),
    ]);
    this.listeners.push(...unsubscribe);
    try {
      await system.start(captureId);
      this.systemActive = true;
      return true;
    } catch (err) {
      this.sourceWarning = t("ar.systemFailed", { error: plainError(messageOf(err)) });
      this.systemActive = false;
      return false;
    }
  }

  private playChunk(chunk: SystemAudioChunk): void {
    // The core keeps capturing while the recording is paused; that audio
    // belongs to no part of the recording.
    if (this.paused || !this.sourcePort || !Array.isArray(chunk.pcm)) return;
    const bytes = Uint8Array.from(chunk.pcm);
    this.sourcePort.postMessage(bytes.buffer, [bytes.buffer]);
    this.systemFlowing = true;
  }

  /** Watches the microphone for being unplugged or disabled. */
  watchMicrophone(): void {
    for (const track of this.micStream?.getAudioTracks() ?? []) {
      const onEnded = () => {
        this.micActive = false;
        this.updateAudioMode(t("ar.micDisconnected"));
      };
      track.addEventListener("ended", onEnded);
      this.endedHandlers.push([track, onEnded]);
    }
  }

  currentMode(warning: string | null = null) {
    return audioModeFor(this, warning);
  }

  updateAudioMode(warning: string | null = null): void {
    this.events.onModeChange(this.currentMode(warning));
  }

  /** Writing failed: nothing more is recorded, whatever the sources. */
  setCaptureFailure(text: string): void {
    this.captureFailure = text;
    this.updateAudioMode();
  }

  /** Both worklets stop with the context, so a pause reaches neither the file nor the listeners. */
  pause(): void {
    this.paused = true;
    this.context?.suspend().catch((err: unknown) => console.warn("Could not suspend the audio context:", err));
  }

  resume(): void {
    this.paused = false;
    this.context?.resume().catch((err: unknown) => console.warn("Could not resume the audio context:", err));
  }

  /**
   * The audio clock in milliseconds. It advances only while the graph renders,
   * so time before the device starts, after a resume until it runs again, and
   * while suspended never counts: a recording's duration is the audio it holds.
   */
  clockMs(): number {
    if (this.context) this.lastClockMs = this.context.currentTime * 1000;
    return this.lastClockMs;
  }

  /** The analyser's frequency data in decibels, or null without an analyser. */
  getAudioData(): Float32Array | null {
    const analyser = this.analyserRef.current;
    if (!analyser) return null;
    const data = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(data);
    return data;
  }

  /** Tears everything down; safe at any time, and overlapping calls share one teardown. */
  closeAudioSources(): Promise<void> {
    this.teardown ??= this.runTeardown().finally(() => {
      this.teardown = null;
    });
    return this.teardown;
  }

  private async runTeardown(): Promise<void> {
    this.events.onTeardown();

    for (const [track, onEnded] of this.endedHandlers) track.removeEventListener("ended", onEnded);
    this.endedHandlers = [];
    for (const track of this.micStream?.getTracks() ?? []) track.stop();
    for (const track of this.mixedStream?.getTracks() ?? []) track.stop();
    this.micStream = null;
    this.mixedStream = null;
    this.micFrame?.release();
    this.micFrame = null;
    this.micActive = false;
    this.systemActive = false;
    this.systemFlowing = false;

    if (this.tapNode) {
      this.tapNode.port.onmessage = null;
      this.tapNode.disconnect();
      this.tapNode = null;
    }
    this.micSource?.disconnect();
    this.micSource = null;
    for (const node of this.graphNodes) node.disconnect();
    this.graphNodes = [];
    this.sourcePort?.close();
    this.sourcePort = null;
    this.analyserRef.current = null;

    const captureId = this.captureId;
    this.captureId = null;
    try {
      await this.env.systemAudio.stop(captureId);
    } catch (err) {
      console.debug("System audio was already stopped:", err);
    }
    const listeners = this.listeners;
    this.listeners = [];
    for (const unlisten of listeners) unlisten();

    // The context rests until the next recording (see `context`).
    const context = this.context;
    this.paused = false;
    if (context && context.state === "running") {
      try {
        await context.suspend();
      } catch (err) {
        console.debug("Audio context was already at rest:", err);
      }
    }
  }

  /** The page goes away: the context goes with it. */
  async dispose(): Promise<void> {
    await this.closeAudioSources();
    const context = this.context;
    this.context = null;
    this.modules = null;
    if (context && context.state !== "closed") await context.close().catch(() => {});
  }
}
