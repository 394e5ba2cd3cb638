import { beforeEach, describe, expect, it } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import { audioModeFor, newCaptureId } from "./audioMode";
import { barLevel, isSpeaking, levelFromTimeDomain } from "./levels";
import { RecordingStopwatch } from "./stopwatch";
import { BLOCK_SAMPLES, BlockCourier, HELD_LIMIT, PcmBlockCollector, UNTAKEN_LIMIT } from "./worklets/pcmBlocks";
import { CATCH_UP_ABOVE_SAMPLES, MAX_BACKLOG_SAMPLES, PcmSourceRing, samplesOf } from "./worklets/sourceRing";

beforeEach(() => setLocale("en"));

function collect() {
  const blocks: Int16Array[] = [];
  const collector = new PcmBlockCollector((buffer) => blocks.push(new Int16Array(buffer)));
  return { collector, blocks };
}

describe("tap blocks", () => {
  it.each([
    [-1, -32768],
    [-1.5, -32768],
    [1, 32767],
    [2, 32767],
    [0.5, 16383],
    [-0.5, -16384],
    [0, 0],
    [Number.NaN, 0],
  ])("a sample of %d is stored as %d", (sample, stored) => {
    const { collector, blocks } = collect();
    collector.push([new Float32Array(BLOCK_SAMPLES).fill(sample)]);
    expect(blocks).toHaveLength(1);
    expect(blocks[0]![0]).toBe(stored);
  });

  it("posts 9600-byte blocks that end mid-quantum and carry on in the next", () => {
    const { collector, blocks } = collect();
    const quantum = (value: number) => new Float32Array(128).fill(value);
    // 37 quanta are 4736 samples; the 38th completes the block 64 samples in.
    for (let i = 0; i < 37; i++) collector.push([quantum(0.25)]);
    expect(blocks).toHaveLength(0);
    collector.push([quantum(0.5)]);
    expect(blocks).toHaveLength(1);
    expect(blocks[0]!.buffer.byteLength).toBe(9600);
    expect(blocks[0]![BLOCK_SAMPLES - 1]).toBe(16383);
    expect(collector.writeIndex).toBe(64);
    expect(collector.buffer[0]).toBe(16383);
  });

  it("mixes the channels down to their mean", () => {
    const { collector, blocks } = collect();
    collector.push([new Float32Array(BLOCK_SAMPLES).fill(1), new Float32Array(BLOCK_SAMPLES).fill(0)]);
    expect(blocks[0]![0]).toBe(16383);
  });

  it("hands out a buffer of its own for every block", () => {
    const { collector, blocks } = collect();
    collector.push([new Float32Array(BLOCK_SAMPLES * 2).map((_, i) => (i < BLOCK_SAMPLES ? 0.5 : -0.5))]);
    expect([blocks[0]![0], blocks[1]![0]]).toEqual([16383, -16384]);
    expect(blocks[0]!.buffer).not.toBe(blocks[1]!.buffer);
  });
});

describe("tap courier", () => {
  // Each block is one sample holding its number, so the sent buffers show order and joins.
  const block = (n: number) => new Int16Array([n]).buffer;
  const run = (steps: Array<"offer" | "take">) => {
    const sent: number[][] = [];
    const courier = new BlockCourier((b) => sent.push(Array.from(new Int16Array(b))));
    let n = 0;
    for (const step of steps) {
      if (step === "offer") courier.offer(block(n++));
      else courier.taken();
    }
    return sent;
  };
  const offers = (count: number) => Array<"offer">(count).fill("offer");
  const numbers = (from: number, count: number) => Array.from({ length: count }, (_, i) => from + i);

  it.each([
    ["a page that takes every block gets each on its own", ["offer", "take", "offer", "take", "offer"], [[0], [1], [2]]],
    [
      "a busy page gets the limit, then what waited joined in order once it takes one",
      [...offers(UNTAKEN_LIMIT + 5), "take"],
      [...numbers(0, UNTAKEN_LIMIT).map((n) => [n]), numbers(UNTAKEN_LIMIT, 5)],
    ],
    ["a take with nothing kept sends nothing", ["take", "take", "offer"], [[0]]],
  ] as const)("%s", (_, steps, expected) => {
    expect(run([...steps])).toEqual(expected);
  });

  it("sends what it keeps once it holds the most it may, however busy the page", () => {
    const sent = run(offers(UNTAKEN_LIMIT + HELD_LIMIT));
    expect(sent).toHaveLength(UNTAKEN_LIMIT + 1);
    expect(sent.at(-1)).toEqual(numbers(UNTAKEN_LIMIT, HELD_LIMIT));
  });
});

describe("system-audio ring", () => {
  const ramp = (from: number, count: number) => Int16Array.from({ length: count }, (_, i) => (from + i) % 32768);

  it("plays what it was given, then silence", () => {
    const ring = new PcmSourceRing();
    ring.write(Int16Array.of(16384, -32768));
    const out = new Float32Array(4).fill(9);
    ring.read(out);
    expect([...out]).toEqual([0.5, -1, 0, 0]);
  });

  it("rides out a stall of the audio thread without losing system audio", () => {
    const ring = new PcmSourceRing();
    expect(MAX_BACKLOG_SAMPLES).toBe(144_000);
    // One second of chunks that arrived while nothing was played: all of it plays.
    for (let start = 0; start < 48_000; start += 480) ring.write(ramp(start, 480));
    const stalled = new Float32Array(48_000);
    ring.read(stalled);
    expect(Math.round(stalled[0]! * 32768)).toBe(0);
    expect(Math.round(stalled[47_999]! * 32768)).toBe(47_999 % 32768);
    expect(ring.available).toBe(0);
  });

  it("keeps at most three seconds waiting, dropping the oldest", () => {
    const ring = new PcmSourceRing();
    // Four seconds of chunks that arrived while nothing was played.
    const total = 192_000;
    for (let start = 0; start < total; start += 480) ring.write(ramp(start, 480));
    expect(ring.available).toBe(MAX_BACKLOG_SAMPLES);
    const out = new Float32Array(MAX_BACKLOG_SAMPLES + 10);
    ring.read(out);
    const firstKept = total - MAX_BACKLOG_SAMPLES;
    expect(Math.round(out[0]! * 32768)).toBe(firstKept % 32768);
    expect(Math.round(out[MAX_BACKLOG_SAMPLES - 1]! * 32768)).toBe((total - 1) % 32768);
    expect([...out.subarray(MAX_BACKLOG_SAMPLES)]).toEqual(new Array(10).fill(0));
  });

  it("after a stall draws the system audio back towards the microphone, in order", () => {
    const ring = new PcmSourceRing();
    // A second of backlog, then the audio thread and the core keep pace again.
    for (let start = 0; start < 48_000; start += 480) ring.write(ramp(start, 480));
    const out = new Float32Array(128);
    let written = 48_000;
    // Two minutes of quanta: the first one out of order is reported, not 45,000 expectations.
    let outOfOrder: { quantum: number; step: number } | null = null;
    for (let quantum = 0; quantum < 48_000 * 120 / 128; quantum++) {
      ring.write(ramp(written % 32768, 128));
      written += 128;
      ring.read(out);
      // Within a quantum the samples follow one another, at most one passed over.
      const step = (Math.round(out[127]! * 32768) - Math.round(out[0]! * 32768) + 32768) % 32768;
      if (outOfOrder === null && (step < 127 || step > 129)) outOfOrder = { quantum, step };
    }
    expect(outOfOrder).toBeNull();
    expect(ring.available).toBeLessThanOrEqual(CATCH_UP_ABOVE_SAMPLES + 128);
    expect(ring.available).toBeGreaterThanOrEqual(CATCH_UP_ABOVE_SAMPLES);
  });

  it("wraps around while staying in order", () => {
    const ring = new PcmSourceRing(8);
    const out = new Float32Array(5);
    for (let round = 0; round < 4; round++) {
      ring.write(ramp(round * 5, 5));
      ring.read(out);
      expect([...out].map((v) => Math.round(v * 32768))).toEqual([...ramp(round * 5, 5)]);
    }
  });

  it.each([
    [new Int16Array([1, 2]).buffer, [1, 2]],
    [new Uint8Array([1, 0, 2]).buffer, [1]],
    ["reset", null],
    [null, null],
  ])("reads the port message %#", (data, samples) => {
    const read = samplesOf(data);
    expect(read === null ? null : [...read]).toEqual(samples);
  });
});

describe("stopwatch", () => {
  it.each([
    ["running", [["start", 0]], 2500, 2.5],
    ["paused for two seconds", [["start", 0], ["pause", 3000], ["resume", 5000]], 9000, 7],
    ["paused now", [["start", 0], ["pause", 4000]], 60_000, 4],
    ["paused twice, resumed twice", [["start", 0], ["pause", 1000], ["pause", 1500], ["resume", 2000], ["resume", 2500]], 3000, 2],
    ["restarted", [["start", 0], ["pause", 1000], ["start", 5000]], 6000, 1],
  ] as const)("%s", (_, steps, at, seconds) => {
    let now = 0;
    const watch = new RecordingStopwatch(() => now);
    for (const [step, time] of steps) {
      now = time;
      watch[step]();
    }
    now = at;
    expect(watch.elapsedSeconds()).toBe(seconds);
  });
});

describe("audio mode", () => {
  const flags = (micActive: boolean, systemActive: boolean, extra: { sourceWarning?: string; captureFailure?: string } = {}) => ({
    micActive,
    systemActive,
    sourceWarning: extra.sourceWarning ?? null,
    captureFailure: extra.captureFailure ?? null,
  });

  it.each([
    ["both sources", flags(true, true), null, "both", null],
    ["the microphone alone", flags(true, false), null, "microphone", "ar.noSystemAudio"],
    ["the microphone, with the source's reason", flags(true, false, { sourceWarning: "busy" }), null, "microphone", "busy"],
    ["the microphone, with a newer reason", flags(true, false, { sourceWarning: "busy" }), "device lost", "microphone", "device lost"],
    ["system audio alone", flags(false, true), null, "system", "ar.noMic"],
    ["system audio after the microphone left", flags(false, true), "unplugged", "system", "unplugged"],
    ["no source", flags(false, false), null, "none", "ar.noSources"],
    ["a failed write, whatever the sources", flags(true, true, { captureFailure: "disk full" }), "x", "none", "disk full"],
  ])("%s", (_, sources, warning, mode, text) => {
    const shown = text === null ? null : text.startsWith("ar.") ? t(text) : text;
    expect(audioModeFor(sources, warning)).toEqual({ audioMode: mode, audioWarning: shown });
  });

  it("names a capture without the web crypto interface", () => {
    expect(newCaptureId({} as Crypto, () => 1700000000000, () => 0.5)).toBe("capture-1700000000000-8");
    expect(newCaptureId({ randomUUID: () => "1-2-3-4-5" })).toBe("1-2-3-4-5");
  });
});

describe("analyser readings", () => {
  it.each([
    ["silence", new Uint8Array(512).fill(128), 0],
    ["a full-scale square wave", Uint8Array.from({ length: 512 }, (_, i) => (i % 2 ? 0 : 255)), 0.996],
    ["nothing", new Uint8Array(0), 0],
  ])("the level of %s", (_, bytes, level) => {
    expect(levelFromTimeDomain(bytes)).toBeCloseTo(level, 2);
  });

  it.each([
    ["quiet", new Float32Array(256).fill(-90), false],
    ["loud on average", new Float32Array(256).fill(-30), true],
    ["one loud band", new Float32Array(256).fill(-90).fill(-20, 10, 11), true],
    ["one band just below the mark", new Float32Array(256).fill(-90).fill(-27, 10, 11), false],
  ])("speech when %s", (_, bins, speaking) => {
    expect(isSpeaking(bins)).toBe(speaking);
  });

  it("maps decibels to bar heights, and shrinks them while paused", () => {
    const bins = new Float32Array(256).fill(-100);
    bins[0] = -30;
    bins[128] = -65;
    expect(barLevel(bins, 0, 0, false)).toBe(1);
    expect(barLevel(bins, 48, 0, false)).toBeCloseTo(0.5);
    expect(barLevel(bins, 48, 0, true)).toBeCloseTo(0.1);
    expect(barLevel(bins, 95, 0, false)).toBe(0);
    expect(barLevel(null, 0, 0, false)).toBeCloseTo(0.05);
  });
});
