import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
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
      written.push([...new Int16Array(chunk.buffer, chunk.byteOffset, chunk.byteLength >> 1)]);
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
    expect(written.flat()).toEqual([1, 2, 3, 4, 5, 6]);
    expect(tapped).toEqual(sent);
    expect(api.writeAudioChunk.mock.calls.every(([, chunk]) => !sent.includes(chunk.buffer as ArrayBuffer))).toBe(true);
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
      audioWarning: "Audio capture stopped: Something went wrong. The details are in Parlova's log. What was already recorded will be kept.",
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

/** A 100 ms block at 48 kHz whose every sample is its number, so the file shows order and gaps. */
const BLOCK = 4800;
const numbered = (n: number) => new Int16Array(BLOCK).fill(n).buffer;

/** The samples the file received, one write after the other. */
function fileOf(chunks: Uint8Array[]): Int16Array {
  const bytes = new Uint8Array(chunks.reduce((n, c) => n + c.byteLength, 0));
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.byteLength;
  }
  return new Int16Array(bytes.buffer);
}

/** The first block number missing or out of place in the file, or null when blocks 0..count-1 are all there in order. */
function firstWrongBlock(file: Int16Array, count: number): number | null {
  for (let n = 0; n < count; n++) {
    for (let i = n * BLOCK; i < (n + 1) * BLOCK; i++) if (file[i] !== n) return n;
  }
  return file.length === count * BLOCK ? null : count;
}

/** A core whose writes take `latency(call)` ms of the fake clock, each kept as the file got it. */
function laggingCore(latency: (call: number) => number) {
  const chunks: Uint8Array[] = [];
  let calls = 0;
  const api = {
    startStreamingRecording: vi.fn(async () => "session-1"),
    writeAudioChunk: vi.fn(
      (_id: string, chunk: Uint8Array) =>
        new Promise<void>((resolve) =>
          setTimeout(() => {
            chunks.push(chunk.slice());
            resolve();
          }, latency(calls++)),
        ),
    ),
    abortRecording: vi.fn(async () => null),
  };
  let recorder: Recorder | null = null;
  const audio = new FakeAudio({ mic: true, system: true }, (mode) => recorder?.onModeChange(mode));
  recorder = new Recorder(api, audio, { setInterval: () => 1, clearInterval: () => {} }, () => 0);
  return { recorder, audio, api, chunks };
}

describe("Recorder on a machine too busy to answer its writes in time", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ["each write answered in 150 ms", 600, () => 150],
    ["each write answered in 2 s", 600, () => 2000],
    ["a core that stalls for 40 s, then answers in 20 ms", 900, (call: number) => (call === 1 ? 40_000 : 20)],
    ["a core that stalls for four minutes, then answers in 20 ms", 3000, (call: number) => (call === 1 ? 240_000 : 20)],
  ])("records on when %s, and the file gets every block in order", async (_, blocks, latency) => {
    const { recorder, audio, chunks } = laggingCore(latency);
    await recorder.startRecording();
    for (let n = 0; n < blocks; n++) {
      audio.onBlock?.(numbered(n));
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(recorder.state).toMatchObject({ isRecording: true, audioMode: "both", audioWarning: null });
    // Only the clean-up before the start: the sources are still open.
    expect(audio.calls).toEqual(["close"]);
    // The core has caught up: the file is at most five seconds behind the capture.
    expect(fileOf(chunks).length / BLOCK).toBeGreaterThanOrEqual(blocks - 50);

    const stopping = recorder.stopRecording();
    await vi.runAllTimersAsync();
    await expect(stopping).resolves.toMatchObject({ sessionId: "session-1" });
    expect(firstWrongBlock(fileOf(chunks), blocks)).toBeNull();
  });

  it.each([
    ["en", "The computer was too busy to save the audio for several minutes, so the recording stopped. What was already recorded is kept."],
    [
      "es",
      "El equipo estuvo demasiado ocupado para guardar el audio durante varios minutos y la grabación se detuvo. Lo que ya se grabó se conserva.",
    ],
  ])("says in plain words (%s) when the core has taken nothing for five minutes, and writes all it held", async (locale, words) => {
    await setLocale(locale as "en" | "es");
    let answer = () => {};
    const held = new Promise<void>((resolve) => (answer = resolve));
    const { recorder, audio, api, chunks } = laggingCore(() => 0);
    api.writeAudioChunk.mockImplementationOnce(async (_id, chunk) => {
      await held;
      chunks.push(chunk.slice());
    });
    await recorder.startRecording();
    // Five minutes of 100 ms blocks fill the backlog; the next one does not fit.
    for (let n = 0; n <= 3000; n++) audio.onBlock?.(numbered(n));
    await vi.advanceTimersByTimeAsync(0);
    expect(recorder.state).toMatchObject({ isRecording: true, audioMode: "none", audioWarning: words });
    expect(audio.calls).toEqual(["close", "close"]);

    answer();
    const stopping = recorder.stopRecording();
    await vi.runAllTimersAsync();
    await expect(stopping).resolves.toMatchObject({ sessionId: "session-1" });
    expect(firstWrongBlock(fileOf(chunks), 3000)).toBeNull();
  });
});
