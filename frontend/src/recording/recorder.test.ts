import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import { audioModeFor, type AudioMode } from "./audioMode";
import { FIRST_SOUND_MS, Recorder, type RecorderAudio } from "./recorder";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * Starts a recording the way a capture opens: the tap hands the mix silence first, then
 * sound (`first`: a block, or samples that follow two samples of silence).
 */
async function startWith(recorder: Recorder, audio: FakeAudio, first: ArrayBuffer | number[] = [1]): Promise<void> {
  const starting = recorder.startRecording();
  for (let i = 0; i < 50 && !audio.onBlock; i++) await Promise.resolve();
  audio.play(0, 0, 0);
  if (first instanceof ArrayBuffer) audio.onBlock?.(first);
  else audio.play(0, 0, ...first);
  await starting;
}

/** The audio graph, reduced to its flags: which sources open, and the blocks the test plays in. */
class FakeAudio implements RecorderAudio {
  micActive = false;
  systemFlowing = false;
  systemActive = false;
  sourceWarning: string | null = null;
  captureFailure: string | null = null;
  readonly analyserRef = { current: null };
  onBlock: ((block: ArrayBuffer) => void) | null = null;
  readonly calls: string[] = [];
  soundGone = false;

  constructor(
    private readonly sources: { mic: boolean; system: boolean },
    private readonly onModeChange: (mode: { audioMode: AudioMode; audioWarning: string | null }) => void,
  ) {}

  resetWarnings() {
    this.sourceWarning = null;
    this.captureFailure = null;
  }
  soundServerChanged(present: boolean) {
    this.soundGone = !present;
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
    await startWith(recorder, audio, [1, 2]);
    expect(api.startStreamingRecording).toHaveBeenCalledExactlyOnceWith(48000, 1);
    expect(recorder.state).toMatchObject({ isRecording: true, audioMode: "both", audioWarning: null });

    const tapped: ArrayBuffer[] = [];
    recorder.setPcmTap((block) => tapped.push(block));
    const sent = [audio.play(3, 4), audio.play(5, 0), audio.play(0, 6)];
    await settle();
    expect(written.flat()).toEqual([1, 2, 3, 4, 5, 0, 0, 6]);
    expect(tapped).toEqual(sent);
    expect(api.writeAudioChunk.mock.calls.every(([, chunk]) => !sent.includes(chunk.buffer as ArrayBuffer))).toBe(true);
  });

  it.each([
    ["both sources", { mic: true, system: true }, "both", null],
    ["the microphone alone", { mic: true, system: false }, "microphone", "System audio not available: busy"],
    ["system audio alone", { mic: false, system: true }, "system", "ar.noMic"],
  ])("starts with %s", async (_, sources, mode, warning) => {
    const { recorder, audio } = setup(sources);
    await startWith(recorder, audio);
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

  it("refuses a start while the sound server is gone, opening no session and no source, and records once it is back", async () => {
    const { recorder, audio, api } = setup();
    const openMicrophone = vi.spyOn(audio, "openMicrophone");
    recorder.soundServerChanged(false);
    await expect(recorder.startRecording()).rejects.toThrow(t("ar.startFailed", { error: t("ar.noSoundServer") }));
    expect(api.startStreamingRecording).not.toHaveBeenCalled();
    expect(openMicrophone).not.toHaveBeenCalled();
    expect(recorder.state).toMatchObject({ isRecording: false, audioWarning: t("ar.startFailed", { error: t("ar.noSoundServer") }) });

    recorder.soundServerChanged(true);
    await startWith(recorder, audio);
    expect(recorder.state).toMatchObject({ isRecording: true, audioWarning: null });
    expect(api.startStreamingRecording).toHaveBeenCalledTimes(1);
  });

  it("stops capturing when the file refuses a block, keeping what was written", async () => {
    const { recorder, audio, api, written } = setup();
    await startWith(recorder, audio, [1]);
    await settle();
    const tap = vi.fn();
    recorder.setPcmTap(tap);
    audio.play(2);
    await settle();
    api.writeAudioChunk.mockRejectedValueOnce("Unknown session");
    audio.play(3);
    await settle();
    expect(recorder.state).toMatchObject({
      isRecording: true,
      audioMode: "none",
      audioWarning: "Audio capture stopped: Something went wrong. The details are in Parlova's log. What was already recorded will be kept.",
    });
    expect(audio.calls).toContain("close");
    expect(written).toEqual([[1], [2]]);
    expect(tap).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["en", "The disk is full, so the recording stopped. What was already recorded is safe."],
    ["es", "El disco está lleno y la grabación se detuvo. Lo que ya se grabó está a salvo."],
  ])("says in plain words (%s) that a full disk stopped the capture", async (locale, words) => {
    await setLocale(locale as "en" | "es");
    const { recorder, audio, api, written } = setup();
    api.writeAudioChunk.mockRejectedValueOnce("recording-kept:no-space");
    await startWith(recorder, audio, [1]);
    await settle();
    await settle();
    expect(recorder.state).toMatchObject({ isRecording: true, audioMode: "none", audioWarning: words });
    expect(written).toEqual([]);
  });

  it("stops once every accepted block is written, with the paused time left out", async () => {
    const { recorder, audio, api, setNow } = setup();
    await startWith(recorder, audio);
    await settle();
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

describe("Recorder at the start of a recording", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("begins the file with the first sound, leaving out the silence of a capture still opening", async () => {
    const { recorder, audio, written } = setup();
    const shown: boolean[] = [];
    recorder.subscribe(() => shown.push(recorder.state.isRecording));
    const starting = recorder.startRecording();
    await settle();
    audio.play(0, 0, 0, 0);
    audio.play(0, 0);
    await settle();
    expect(shown.filter(Boolean)).toEqual([]);
    audio.play(0, 0, 7, 0, 8);
    await starting;
    audio.play(9);
    await settle();
    expect(written.flat()).toEqual([7, 0, 8, 9]);
    expect(recorder.state.isRecording).toBe(true);
  });

  it("takes the system audio's first chunk as the start, silent or not", async () => {
    const { recorder, audio, written } = setup({ mic: false, system: true });
    const starting = recorder.startRecording();
    await settle();
    audio.play(0, 0);
    audio.systemFlowing = true;
    audio.play(0, 0, 0);
    await starting;
    await settle();
    expect(written.flat()).toEqual([0, 0, 0]);
  });

  it("with a microphone, waits for a sound even while the system audio delivers silence", async () => {
    const { recorder, audio, written } = setup();
    const starting = recorder.startRecording();
    await settle();
    audio.systemFlowing = true;
    audio.play(0, 0, 0);
    audio.play(0, 4);
    await starting;
    await settle();
    expect(written.flat()).toEqual([4]);
  });

  it("starts a quiet meeting at the limit when the system audio is live though the microphone gives only silence", async () => {
    vi.useFakeTimers();
    const { recorder, audio, written } = setup();
    const starting = recorder.startRecording();
    await vi.advanceTimersByTimeAsync(0);
    audio.systemFlowing = true;
    for (let waited = 0; waited < FIRST_SOUND_MS; waited += 100) {
      audio.play(0, 0);
      await vi.advanceTimersByTimeAsync(100);
    }
    await starting;
    expect(recorder.state.isRecording).toBe(true);
    audio.play(0, 5);
    await vi.advanceTimersByTimeAsync(0);
    expect(written.flat()).toEqual([0, 5]);
    vi.useRealTimers();
  });

  it("fails a start whose mix hands over nothing, even while the system audio is live", async () => {
    vi.useFakeTimers();
    const { recorder, audio, api, written } = setup();
    const starting = recorder.startRecording();
    const failed = expect(starting).rejects.toThrow(t("ar.startFailed", { error: t("ar.noSound") }));
    await vi.advanceTimersByTimeAsync(0);
    audio.systemFlowing = true;
    await vi.advanceTimersByTimeAsync(FIRST_SOUND_MS);
    await failed;
    expect(api.abortRecording).toHaveBeenCalledExactlyOnceWith("session-1");
    expect(written).toEqual([]);
    vi.useRealTimers();
  });

  it("writes the sound that came before the session was open first, in order", async () => {
    const { recorder, audio, api, written } = setup();
    let open = (_id: string) => {};
    api.startStreamingRecording.mockImplementationOnce(() => new Promise<string>((resolve) => (open = resolve)));
    const starting = recorder.startRecording();
    await settle();
    audio.play(1, 2);
    audio.play(3);
    await settle();
    expect(written).toEqual([]);
    open("session-1");
    await starting;
    audio.play(4);
    await settle();
    expect(written.flat()).toEqual([1, 2, 3, 4]);
  });

  it("fails a start that hears nothing, keeping nothing and never showing it as recording", async () => {
    vi.useFakeTimers();
    const { recorder, audio, api, written } = setup();
    const shown: boolean[] = [];
    recorder.subscribe(() => shown.push(recorder.state.isRecording));
    const starting = recorder.startRecording();
    const failed = expect(starting).rejects.toThrow(t("ar.startFailed", { error: t("ar.noSound") }));
    await vi.advanceTimersByTimeAsync(0);
    for (let waited = 0; waited < FIRST_SOUND_MS - 100; waited += 100) {
      audio.play(0, 0, 0);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(api.abortRecording).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(100);
    await failed;
    expect(api.abortRecording).toHaveBeenCalledExactlyOnceWith("session-1");
    expect(audio.calls.at(-1)).toBe("close");
    expect(written).toEqual([]);
    expect(shown.filter(Boolean)).toEqual([]);
    // The dock says why until the next start.
    expect(recorder.state).toMatchObject({ isRecording: false, audioWarning: t("ar.startFailed", { error: t("ar.noSound") }) });
    vi.useRealTimers();
    await startWith(recorder, audio);
    expect(recorder.state).toMatchObject({ isRecording: true, audioWarning: null });
  });
});

/** A 100 ms block at 48 kHz whose every sample is its number, so the file shows order and gaps. */
const BLOCK = 4800;
const numbered = (n: number) => new Int16Array(BLOCK).fill(n + 1).buffer;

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
    for (let i = n * BLOCK; i < (n + 1) * BLOCK; i++) if (file[i] !== n + 1) return n;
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

// These play up to five minutes of audio block by block on fake timers: seconds of CPU, which
// a two-core machine running every file at once stretches past the default limit.
describe("Recorder on a machine too busy to answer its writes in time", { timeout: 30_000 }, () => {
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
    await startWith(recorder, audio, numbered(0));
    for (let n = 1; n < blocks; n++) {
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
    await startWith(recorder, audio, numbered(0));
    // Five minutes of 100 ms blocks fill the backlog; the next one does not fit.
    for (let n = 1; n <= 3000; n++) audio.onBlock?.(numbered(n));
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
