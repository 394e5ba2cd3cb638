import { describe, expect, it, vi } from "vitest";
import { TestCallRun, type TestCallDeps, type TestOutcome } from "./testCall";

/** A run driven by hand: `tick(n)` plays n seconds of the run's clock. */
function harness(over: Partial<TestCallDeps> = {}) {
  let tickFn: (() => void) | null = null;
  const state = { coachOn: true, cards: 0, words: 7 };
  const ended: (TestOutcome | null)[] = [];
  const deps: TestCallDeps = {
    startRecording: vi.fn(async () => true),
    cancelRecording: vi.fn(async () => {}),
    words: () => state.words,
    coachOn: () => state.coachOn,
    suggestions: () => state.cards,
    triggerCoach: vi.fn(),
    onEnded: (o) => ended.push(o),
    setInterval: (fn) => {
      tickFn = fn;
      return 1;
    },
    clearInterval: () => {
      tickFn = null;
    },
    ...over,
  };
  const run = new TestCallRun(deps);
  const tick = async (n: number) => {
    for (let i = 0; i < n && tickFn; i++) tickFn();
    await Promise.resolve();
    await Promise.resolve();
  };
  return { run, deps, state, ended, tick, ticking: () => tickFn !== null };
}

describe("the test call", () => {
  it("counts down 20 seconds, asks the coach at 6, and ends at 0 when the coach is off", async () => {
    const h = harness();
    await h.run.start();
    expect(h.run.getSnapshot()).toMatchObject({ state: "counting", secondsLeft: 20 });
    await h.tick(14);
    expect(h.run.getSnapshot().secondsLeft).toBe(6);
    expect(h.deps.triggerCoach).toHaveBeenCalledTimes(1);
    h.state.coachOn = false;
    await h.tick(6);
    expect(h.ended).toEqual([{ words: 7, suggestions: 0, coachOn: false, startFailed: false }]);
    expect(h.deps.cancelRecording).toHaveBeenCalledTimes(1);
    expect(h.ticking()).toBe(false);
  });

  it("does not ask the coach when a card is already there or the coach is off", async () => {
    for (const [coachOn, cards] of [
      [true, 1],
      [false, 0],
    ] as const) {
      const h = harness();
      h.state.coachOn = coachOn;
      h.state.cards = cards;
      await h.run.start();
      await h.tick(15);
      expect(h.deps.triggerCoach).not.toHaveBeenCalled();
    }
  });

  it("waits at most 12 seconds after 0 for the coach", async () => {
    const h = harness();
    await h.run.start();
    await h.tick(20);
    expect(h.run.getSnapshot()).toMatchObject({ state: "waiting", secondsLeft: 0 });
    await h.tick(11);
    expect(h.ended).toEqual([]);
    await h.tick(1);
    expect(h.ended).toEqual([{ words: 7, suggestions: 0, coachOn: true, startFailed: false }]);
  });

  it("ends at once when a card arrives while waiting", async () => {
    const h = harness();
    await h.run.start();
    await h.tick(23);
    h.state.cards = 2;
    h.run.coachChanged();
    await h.tick(0);
    expect(h.ended).toEqual([{ words: 7, suggestions: 2, coachOn: true, startFailed: false }]);
  });

  it("counts the words before the recording is thrown away", async () => {
    const h = harness();
    h.deps.cancelRecording = vi.fn(async () => {
      h.state.words = 0;
    });
    await h.run.start();
    await h.tick(3);
    await h.run.stop();
    expect(h.ended[0]?.words).toBe(7);
    expect(h.deps.cancelRecording).toHaveBeenCalledTimes(1);
  });

  it("reports a start that failed, and can start again", async () => {
    const h = harness({ startRecording: vi.fn().mockResolvedValueOnce(false).mockRejectedValueOnce(new Error("no mic")).mockResolvedValue(true) });
    await h.run.start();
    expect(h.ended).toEqual([{ words: 0, suggestions: 0, coachOn: true, startFailed: true }]);
    await h.run.start();
    expect(h.ended[1]?.startFailed).toBe(true);
    await h.run.start();
    expect(h.run.getSnapshot().state).toBe("counting");
    expect(h.deps.cancelRecording).not.toHaveBeenCalled();
  });

  it("throws away a recording that starts after the test was skipped", async () => {
    let resolve!: (v: boolean) => void;
    const h = harness({ startRecording: () => new Promise<boolean>((r) => (resolve = r)) });
    const starting = h.run.start();
    expect(h.run.getSnapshot().state).toBe("starting");
    h.run.skip();
    expect(h.ended).toEqual([null]);
    resolve(true);
    await starting;
    expect(h.deps.cancelRecording).toHaveBeenCalledTimes(1);
    expect(h.run.getSnapshot().state).toBe("ended");
    expect(h.ticking()).toBe(false);
  });

  it("a stop while the recording starts ends the test with its result once it has started", async () => {
    let resolve!: (v: boolean) => void;
    const h = harness({ startRecording: () => new Promise<boolean>((r) => (resolve = r)) });
    h.state.words = 0;
    const starting = h.run.start();
    await h.run.stop();
    expect(h.ended).toEqual([]);
    resolve(true);
    await starting;
    expect(h.ended).toEqual([{ words: 0, suggestions: 0, coachOn: true, startFailed: false }]);
    expect(h.deps.cancelRecording).toHaveBeenCalledTimes(1);
    expect(h.ticking()).toBe(false);

    // The next run counts down again.
    h.deps.startRecording = vi.fn(async () => true);
    await h.run.start();
    expect(h.run.getSnapshot().state).toBe("counting");
  });

  it("ignores a second start while one runs", async () => {
    const h = harness();
    await h.run.start();
    await h.run.start();
    expect(h.deps.startRecording).toHaveBeenCalledTimes(1);
  });

  // The verdict tells the truth: a failure explains silence, never words that came.
  it.each([
    ["the service failed and nothing came", 0, { service: "Parlova Cloud", reason: "no token" }, { sttFailure: { service: "Parlova Cloud", reason: "no token" } }],
    ["words came despite a later failure", 5, { service: "Deepgram", reason: "closed" }, {}],
    ["silence without a failure", 0, null, {}],
  ] as const)("reports why no words came: %s", async (_, words, failure, extra) => {
    const h = harness({ sttFailure: () => failure });
    h.state.words = words;
    h.state.coachOn = false;
    await h.run.start();
    await h.tick(20);
    expect(h.ended).toEqual([{ words, suggestions: 0, coachOn: false, startFailed: false, ...extra }]);
  });

  it("ends the wait on an error card and reports it as the coach's failure", async () => {
    let failure: string | null = null;
    const h = harness({ coachFailure: () => failure });
    await h.run.start();
    await h.tick(21);
    expect(h.ended).toEqual([]);
    failure = "The AI service refused the key.";
    h.run.coachChanged();
    await h.tick(0);
    expect(h.ended).toEqual([{ words: 7, suggestions: 0, coachOn: true, startFailed: false, coachFailure: "The AI service refused the key." }]);
  });
});
