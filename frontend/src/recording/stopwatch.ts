/** The page's clock in milliseconds: the high-resolution one when there is one. */
export function pageClock(): number {
  return typeof performance !== "undefined" && typeof performance.now === "function" ? performance.now() : Date.now();
}

/** Time recorded so far, paused stretches left out. */
export class RecordingStopwatch {
  accumulatedMs = 0;
  segmentStartedAt: number | null = null;

  constructor(private readonly now: () => number = pageClock) {}

  start(): void {
    this.accumulatedMs = 0;
    this.segmentStartedAt = this.now();
  }

  pause(): void {
    if (this.segmentStartedAt === null) return;
    this.accumulatedMs += this.now() - this.segmentStartedAt;
    this.segmentStartedAt = null;
  }

  resume(): void {
    if (this.segmentStartedAt === null) this.segmentStartedAt = this.now();
  }

  elapsedSeconds(): number {
    const running = this.segmentStartedAt === null ? 0 : this.now() - this.segmentStartedAt;
    return (this.accumulatedMs + running) / 1000;
  }
}
