import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import { audioModeFor, type AudioMode } from "./audioMode";
import { Recorder, type RecorderAudio } from "./recorder";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** The audio graph, reduced to its flags: which sources open, and the blocks the test plays in. */
class FakeAudio implements RecorderAudio {
  micActive = false;
  systemActive = false;
  sourceWarning: string | null = null;
  captureFailure: string | null = null;
  readonly analyserRef = { current: null };
  onBlock: ((block: ArrayBuffer) => void) | null = null;
  readonly calls: string[] = [];

  constructor(
    private readonly sources: { mic: boolean; system: boolean },
    private readonly onModeChange: (mode: { audioMode: AudioMode; audioWarning: string | null }) => void,
  ) {}

  resetWarnings() {
    this.sourceWarning = null;
    this.captureFailure = null;
  }
  async openMicrophone() {
    this.micActive = this.sources.mic;
    return this.sources.mic ? ({} as MediaStream) : null;
  }
  async buildAudioGraph(_mic: MediaStream | null, onBlock: (block: ArrayBuffer) => void) {
    this.onBlock = onBlock;
    return { nativeSystemInputReady: true };
  }
  async startSystemSource() {
    this.systemActive = this.sources.system;
    if (!this.sources.system) this.sourceWarning = "System audio not available: busy";
    return this.sources.system;
  }
  watchMicrophone() {}
  currentMode() {
    return audioModeFor(this);
  }
  setCaptureFailure(text: string) {
    this.captureFailure = text;
    this.onModeChange(audioModeFor(this));
  }
  pause() {
    this.calls.push("pause");
  }
  resume() {
    this.calls.push("resume");
  }
  getAudioData() {
    return null;
  }
  clockMs() {
    return 0;
  }
  async closeAudioSources() {
    this.calls.push("close");
    this.micActive = false;
    this.systemActive = false;
    this.onBlock = null;
  }
  play(...values: number[]) {
    const block = Int16Array.from(values).buffer;
    this.onBlock?.(block);
    return block;
  }
}

function setup(sources = { mic: true, system: true }) {
  let now = 0;
  const written: number[][] = [];
  const api = {
    startStreamingRecording: vi.fn(async () => "session-1"),
    writeAudioChunk: vi.fn(async (_id: string, chunk: Uint8Array) => {
      written.push([...new Int16Array(chunk.buffer)]);
    }),
    abortRecording: vi.fn(async () => null),
  };
  let recorder: Recorder | null = null;
  const audio = new FakeAudio(sources, (mode) => recorder?.onModeChange(mode));
  const timers = { setInterval: vi.fn(() => 1), clearInterval: vi.fn() };
  recorder = new Recorder(api, audio, timers, () => now);
  return { recorder, audio, api, written, timers, setNow: (ms: number) => (now = ms) };
}

beforeEach(() => {
  setLocale("en");
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("Recorder", () => {
  it("sends a copy of every block to the file, in order, and the original to the tap", async () => {
    const { recorder, audio, api, written } = setup();
    await recorder.startRecording();
    expect(api.startStreamingRecording).toHaveBeenCalledExactlyOnceWith(48000, 1);
    expect(recorder.state).toMatchObject({ isRecording: true, audioMode: "both", audioWarning: null });

    const tapped: ArrayBuffer[] = [];
    recorder.setPcmTap((block) => tapped.push(block));
    const sent = [audio.play(1, 2), audio.play(3, 4), audio.play(5, 6)];
    await settle();
    expect(written).toEqual([
      [1, 2],
      [3, 4],
      [5, 6],
    ]);
    expect(tapped).toEqual(sent);
    expect(api.writeAudioChunk.mock.calls.every(([, chunk], i) => chunk.buffer !== sent[i])).toBe(true);
  });

  it.each([
    ["both sources", { mic: true, system: true }, "both", null],
    ["the microphone alone", { mic: true, system: false }, "microphone", "System audio not available: busy"],
    ["system audio alone", { mic: false, system: true }, "system", "ar.noMic"],
  ])("starts with %s", async (_, sources, mode, warning) => {
    const { recorder } = setup(sources);
    await recorder.startRecording();
    expect(recorder.state.audioMode).toBe(mode);
    expect(recorder.state.audioWarning).toBe(warning?.startsWith("ar.") ? t(warning) : warning);
  });

  it("refuses to record with no source at all, discarding the session it opened", async () => {
    const { recorder, audio, api } = setup({ mic: false, system: false });
    await expect(recorder.startRecording()).rejects.toThrow(
      t("ar.startFailed", { error: "System audio not available: busy" }),
    );
    expect(api.abortRecording).toHaveBeenCalledExactlyOnceWith("session-1");
    expect(audio.calls.at(-1)).toBe("close");
    expect(recorder.state.isRecording).toBe(false);
  });

  it("stops capturing when the file refuses a block, keeping what was written", async () => {
    const { recorder, audio, api, written } = setup();
    await recorder.startRecording();
    const tap = vi.fn();
    recorder.setPcmTap(tap);
    audio.play(1);
    await settle();
    api.writeAudioChunk.mockRejectedValueOnce("Unknown session");
    audio.play(2);
    await settle();
    expect(recorder.state).toMatchObject({
      isRecording: true,
      audioMode: "none",
      audioWarning: t("ar.captureStopped", { error: "Unknown session" }),
    });
    expect(audio.calls).toContain("close");
    expect(written).toEqual([[1]]);
    expect(tap).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["en", "The disk is full, so the recording stopped. What was already recorded is safe."],
    ["es", "El disco está lleno y la grabación se detuvo. Lo que ya se grabó está a salvo."],
  ])("says in plain words (%s) that a full disk stopped the capture", async (locale, words) => {
    await setLocale(locale as "en" | "es");
    const { recorder, audio, api, written } = setup();
    await recorder.startRecording();
    api.writeAudioChunk.mockRejectedValueOnce("recording-kept:no-space");
    audio.play(1);
    await settle();
    expect(recorder.state).toMatchObject({ isRecording: true, audioMode: "none", audioWarning: words });
    expect(written).toEqual([]);
  });

  it("stops once every accepted block is written, with the paused time left out", async () => {
    const { recorder, audio, api, setNow } = setup();
    await recorder.startRecording();
    setNow(3000);
    recorder.pauseRecording();
    expect(recorder.state).toMatchObject({ isPaused: true, duration: 3 });
    setNow(5000);
    recorder.resumeRecording();
    setNow(9000);

    let answer = () => {};
    api.writeAudioChunk.mockImplementationOnce(() => new Promise<void>((resolve) => (answer = resolve)));
    audio.play(7);
    let stopped: unknown = "pending";
    const stopping = recorder.stopRecording().then((result) => (stopped = result));
    await settle();
    expect(stopped).toBe("pending");
    answer();
    await stopping;
    expect(stopped).toEqual({ sessionId: "session-1", duration: 7 });
    expect(recorder.state).toMatchObject({ isRecording: false, isPaused: false, duration: 7, audioMode: "none", audioData: null });
    expect(audio.calls).toEqual(["close", "pause", "resume", "close"]);
    await expect(recorder.stopRecording()).resolves.toBeNull();
  });
});
