// The setup's test call: a recording of 20 seconds through the normal recording flow,
// counted down once the capture has started, a short wait for the coach, then an outcome
// and the recording thrown away. A plain class so it is tested without React or a clock.
//
// States: idle → starting → counting → waiting → ended. Stop (or Skip while starting)
// ends it early; a Stop while starting ends it as soon as the recording has started. A start
// that fails ends it with `startFailed`. Only one run at a time: `start` while a run is under
// way is ignored.

export const TEST_SECONDS = 20;
/** The coach is asked at once when this many seconds are left and it has said nothing. */
export const TRIGGER_AT_SECONDS = 6;
/** The longest wait for the coach after the countdown reached 0. */
export const COACH_WAIT_SECONDS = 12;

export type TestCallState = "idle" | "starting" | "counting" | "waiting" | "ended";

export interface TestOutcome {
  words: number;
  /** Suggestions that have content; an error card is not one. */
  suggestions: number;
  coachOn: boolean;
  startFailed: boolean;
  /** No words came because the transcription service failed: which one and why. */
  sttFailure?: { service: string; reason: string };
  /** The coach said nothing because it failed: why. */
  coachFailure?: string;
}

export interface TestCallSnapshot {
  state: TestCallState;
  secondsLeft: number;
  outcome: TestOutcome | null;
}

export interface TestCallDeps {
  /** Starts a recording; resolves with whether it started (the user has been told why not). */
  startRecording(): Promise<boolean>;
  /** Throws the recording away. */
  cancelRecording(): Promise<void>;
  /** Words heard so far. */
  words(): number;
  coachOn(): boolean;
  suggestions(): number;
  /** Asks the coach for a suggestion now. */
  triggerCoach(): void;
  /** Why live text stopped or never came, or null. */
  sttFailure?(): { service: string; reason: string } | null;
  /** Why the coach failed (an error card, a failed run), or null. */
  coachFailure?(): string | null;
  /** The run has its outcome (or was skipped): the screen moves on. */
  onEnded(outcome: TestOutcome | null): void;
  setInterval?(fn: () => void, ms: number): unknown;
  clearInterval?(handle: unknown): void;
}

export class TestCallRun {
  private snapshot: TestCallSnapshot = { state: "idle", secondsLeft: TEST_SECONDS, outcome: null };
  private readonly listeners = new Set<() => void>();
  private timer: unknown = null;
  private waited = 0;
  /** Bumped by every start and every early end, so a late start answer knows it is stale. */
  private generation = 0;
  /** Stop was asked while the recording was still starting. */
  private stopAsked = false;

  constructor(private readonly deps: TestCallDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): TestCallSnapshot => this.snapshot;

  async start(): Promise<void> {
    const { state } = this.snapshot;
    if (state !== "idle" && state !== "ended") return;
    const run = ++this.generation;
    this.stopAsked = false;
    this.set({ state: "starting", secondsLeft: TEST_SECONDS, outcome: null });
    let started = false;
    try {
      started = await this.deps.startRecording();
    } catch (err) {
      console.error("[onboarding] the test call could not start:", err);
    }
    if (run !== this.generation) {
      // Skipped while starting: whatever started is not wanted.
      if (started) await this.deps.cancelRecording().catch(() => {});
      return;
    }
    if (!started) {
      this.end({ words: 0, suggestions: 0, coachOn: this.deps.coachOn(), startFailed: true });
      return;
    }
    if (this.stopAsked) {
      await this.finish();
      return;
    }
    this.waited = 0;
    this.set({ ...this.snapshot, state: "counting" });
    const every = this.deps.setInterval ?? ((fn: () => void, ms: number) => setInterval(fn, ms));
    this.timer = every(() => this.tick(), 1000);
  }

  /** Stop test: ends the run at once with what was heard (while starting, once started). */
  async stop(): Promise<void> {
    const { state } = this.snapshot;
    if (state === "starting") this.stopAsked = true;
    if (state === "counting" || state === "waiting") await this.finish();
  }

  /** Skip test while starting: no outcome, and a recording that starts late is thrown away. */
  skip(): void {
    if (this.snapshot.state !== "starting") return;
    this.generation++;
    this.set({ state: "ended", secondsLeft: this.snapshot.secondsLeft, outcome: null });
    this.deps.onEnded(null);
  }

  /** The coach's cards changed: while waiting, a card ends the run. */
  coachChanged(): void {
    if (this.snapshot.state !== "waiting") return;
    if (!this.deps.coachOn() || this.deps.suggestions() > 0 || this.deps.coachFailure?.()) void this.finish();
  }

  dispose(): void {
    this.stopTimer();
    this.generation++;
    this.listeners.clear();
  }

  private tick(): void {
    const { state, secondsLeft } = this.snapshot;
    if (state === "counting") {
      const left = Math.max(0, secondsLeft - 1);
      if (left === TRIGGER_AT_SECONDS && this.deps.coachOn() && this.deps.suggestions() === 0) this.deps.triggerCoach();
      this.set({ ...this.snapshot, secondsLeft: left, state: left === 0 ? "waiting" : "counting" });
      if (left === 0) this.coachChanged();
      return;
    }
    if (state === "waiting") {
      this.waited++;
      if (this.waited >= COACH_WAIT_SECONDS) void this.finish();
      else this.coachChanged();
    }
  }

  private async finish(): Promise<void> {
    this.stopTimer();
    this.generation++;
    const outcome: TestOutcome = {
      words: this.deps.words(),
      suggestions: this.deps.suggestions(),
      coachOn: this.deps.coachOn(),
      startFailed: false,
    };
    // A failure explains silence only: words that came mean the service worked.
    const stt = outcome.words === 0 ? this.deps.sttFailure?.() : null;
    if (stt) outcome.sttFailure = stt;
    const coach = outcome.coachOn && outcome.suggestions === 0 ? this.deps.coachFailure?.() : null;
    if (coach) outcome.coachFailure = coach;
    // Counted before the discard, which detaches the live text.
    this.set({ ...this.snapshot, state: "ended", outcome });
    try {
      await this.deps.cancelRecording();
    } catch (err) {
      console.error("[onboarding] the test call's recording could not be discarded:", err);
    }
    this.deps.onEnded(outcome);
  }

  private end(outcome: TestOutcome): void {
    this.stopTimer();
    this.set({ ...this.snapshot, state: "ended", outcome });
    this.deps.onEnded(outcome);
  }

  private stopTimer(): void {
    if (this.timer === null) return;
    const clear = this.deps.clearInterval ?? ((h: unknown) => clearInterval(h as ReturnType<typeof setInterval>));
    clear(this.timer);
    this.timer = null;
  }

  private set(next: TestCallSnapshot): void {
    this.snapshot = next;
    for (const l of [...this.listeners]) l();
  }
}
