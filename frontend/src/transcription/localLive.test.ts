import { describe, expect, it, vi } from "vitest";
import type { TranscriptSegment } from "../ipc";
import { Downsampler48kTo16k, dropRepeatedPrefix, isNoiseText, LocalLiveTranscriber, RATE, selectCommits } from "./localLive";

/** A 48 kHz block of `seconds` of a loud square wave (never silent). */
function loud(seconds: number): ArrayBuffer {
  const n = Math.round(seconds * 48000);
  const samples = new Int16Array(n);
  for (let i = 0; i < n; i++) samples[i] = i % 6 < 3 ? 8000 : -8000;
  return samples.buffer;
}

function silent(seconds: number): ArrayBuffer {
  return new Int16Array(Math.round(seconds * 48000)).buffer;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("downsampling", () => {
  it("averages each three samples and carries the rest to the next block", () => {
    const d = new Downsampler48kTo16k();
    expect(d.push(new Int16Array(4800)).length).toBe(1600);
    const a = new Int16Array(4801).fill(3);
    a[4800] = 30;
    expect(d.push(a).length).toBe(1600);
    const b = d.push(new Int16Array(4799).fill(0));
    expect(b.length).toBe(1600);
    expect(b[0]).toBe(10); // the carried 30 averaged with two zeros
    expect(Array.from(new Downsampler48kTo16k().push(Int16Array.from([1, 2, 2, -1, -2, -2])))).toEqual([2, -2]);
  });
});

describe("texts", () => {
  it.each([
    ["we should ship it on Monday", "on Monday, then review", "then review"],
    ["a b c", "c d", "c d"], // a single repeated word stays
    ["one two three", "One   two three four", "four"],
    ["", "fresh  start", "fresh start"],
    ["x y", "z w", "z w"],
  ])("drops the repeat of %j from %j", (prev, next, out) => {
    expect(dropRepeatedPrefix(prev, next)).toBe(out);
  });

  it.each([
    ["[BLANK_AUDIO]", true],
    ["(music)", true],
    ["  ", true],
    ["[laughs] ok", false],
    ["hello", false],
  ])("noise %j is %s", (text, noise) => expect(isNoiseText(text)).toBe(noise));
});

describe("commits", () => {
  const seg = (start: number, end: number, text = "t"): TranscriptSegment => ({ start, end, text });

  it("commits only segments ending 1.5 s before a partial window's end, stopping at the first later one", () => {
    const plan = selectCommits([seg(0, 2.4), seg(2.4, 2.6), seg(2.6, 2.0)], 4, 0, false);
    expect(plan.commits.map((s) => s.end)).toEqual([2.4]);
    expect(plan.committedEnd).toBe(2.4);
  });

  it("moves past an empty window, to its end when full or final", () => {
    expect(selectCommits([], 10, 0, false).committedEnd).toBe(8.5);
    expect(selectCommits([], 10, 0, true).committedEnd).toBe(10);
  });

  it("never commits a segment whose middle lies before the settled point, but moves past it", () => {
    const plan = selectCommits([seg(3, 5, "old"), seg(5, 6, " new ")], 30, 4.5, true);
    expect(plan.commits).toEqual([{ start: 5, end: 6, text: "new" }]);
    expect(plan.committedEnd).toBe(6);
  });
});

describe("the live transcriber", () => {
  function setup(transcribe: (s: Int16Array) => Promise<TranscriptSegment[]>) {
    const texts: string[] = [];
    const onError = vi.fn();
    const onSkipped = vi.fn();
    const onLagging = vi.fn();
    const calls: number[] = [];
    const tr = new LocalLiveTranscriber({
      language: "es",
      transcribe: (s, language) => {
        expect(language).toBe("es");
        calls.push(s.length);
        return transcribe(s);
      },
      onText: ({ text }) => texts.push(text),
      onError,
      onSkipped,
      onLagging,
    });
    return { tr, texts, onError, onSkipped, onLagging, calls };
  }

  it("sends the first window once 5 s have arrived, and silence never", async () => {
    const { tr, calls } = setup(async () => []);
    for (let i = 0; i < 49; i++) tr.push(loud(0.1));
    await flush();
    expect(calls).toEqual([]);
    tr.push(loud(0.1));
    await flush();
    expect(calls).toEqual([5 * RATE]);

    const quiet = setup(async () => []);
    for (let i = 0; i < 60; i++) quiet.tr.push(silent(0.1));
    await quiet.tr.stop();
    expect(quiet.calls).toEqual([]);
  });

  it("stop decodes what is left only when a second or more is unsettled", async () => {
    // A full 30 s window settles all of itself; what is past it is what stop finds.
    for (const [seconds, expected] of [
      [30.8, 1],
      [31.2, 2],
    ] as const) {
      const { tr, calls } = setup(async () => []);
      tr.push(loud(seconds));
      await tr.stop();
      expect(calls.length, `${seconds} s`).toBe(expected);
    }
  });

  it("reports one given-up stretch, not one per block, while a slow request runs", async () => {
    let release!: () => void;
    const slow = new Promise<TranscriptSegment[]>((r) => (release = () => r([])));
    const { tr, onSkipped, onLagging } = setup(() => slow);
    tr.push(loud(5)); // the first window is now outstanding
    await flush();
    const tenSeconds = loud(10);
    for (let i = 0; i < 60; i++) tr.push(tenSeconds); // 600 s more while it runs
    for (let i = 0; i < 5; i++) tr.push(loud(0.1)); // each block gives up 0.1 s more
    expect(onSkipped).not.toHaveBeenCalled();
    release();
    await flush();
    await flush();
    expect(onLagging).toHaveBeenCalledTimes(1);
    expect(onSkipped).toHaveBeenCalledTimes(1);
    const span = onSkipped.mock.calls[0][0];
    expect(span.start).toBeCloseTo(0, 5);
    expect(span.end).toBeCloseTo(5.5, 5);
    expect(tr.state.committed).toBeGreaterThanOrEqual(5.5 * RATE);
  }, 20_000);

  it("keeps transcribing after a failed window, reporting the failure once", async () => {
    let n = 0;
    const { tr, texts, onError } = setup(async () => {
      n++;
      if (n <= 2) throw new Error("whisper busy");
      return [{ start: 1.5, end: 2.5, text: "back again" }];
    });
    for (let i = 0; i < 3; i++) {
      tr.push(loud(5));
      await flush();
      await flush();
    }
    await tr.stop();
    expect(onError).toHaveBeenCalledTimes(1);
    expect(texts).toContain("back again");
  });

  it("joins texts across windows without the words they share", async () => {
    const answers = [
      [{ start: 0, end: 3, text: " we should ship it on Monday" }],
      [{ start: 0, end: 2, text: "on Monday, then review" }],
    ];
    let i = 0;
    const { tr, texts } = setup(async () => answers[Math.min(i++, answers.length - 1)]);
    tr.push(loud(5));
    await flush();
    await flush();
    tr.push(loud(5));
    await flush();
    await flush();
    await tr.stop();
    expect(texts.slice(0, 2)).toEqual(["we should ship it on Monday", "then review"]);
  });
});
