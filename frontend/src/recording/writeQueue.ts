/** A failure's text: the core rejects with plain strings, the page with Errors. */
export function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "object" && err !== null && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  return String(err);
}

function asError(err: unknown): Error {
  return err instanceof Error ? err : new Error(messageOf(err));
}

export const WRITE_QUEUE_CAPACITY = 32;

/**
 * The blocks on their way to the session file, oldest first, with exactly one
 * write in flight so they reach the file in capture order. With 100 ms blocks
 * the capacity allows about 3.2 s of backlog; beyond that the core is not
 * keeping up and the recording stops rather than growing memory.
 */
export class AudioWriteQueue {
  private items: Uint8Array[] = [];
  private writing = false;
  private accepting = true;
  private discardPending = false;
  private failure: Error | null = null;
  private drainWaiters: (() => void)[] = [];

  constructor(
    private readonly write: (block: Uint8Array) => Promise<unknown>,
    readonly capacity = WRITE_QUEUE_CAPACITY,
    private readonly onFailure?: (error: Error) => void,
  ) {}

  /** Blocks waiting, plus the one being written. */
  get pendingCount(): number {
    return this.items.length + (this.writing ? 1 : 0);
  }

  get error(): Error | null {
    return this.failure;
  }

  get isAccepting(): boolean {
    return this.accepting;
  }

  /** Queues a block; false when it was dropped. */
  enqueue(block: Uint8Array): boolean {
    if (!this.accepting) return false;
    if (this.pendingCount >= this.capacity) {
      // What is already queued still reaches the file.
      this.fail(new Error(`Audio write queue overflow (capacity ${this.capacity})`), false);
      return false;
    }
    this.items.push(block);
    void this.pump();
    return true;
  }

  stopAccepting(): void {
    this.accepting = false;
  }

  /** Stops taking blocks and resolves once the last write has settled. */
  drain(): Promise<void> {
    this.stopAccepting();
    if (this.pendingCount === 0) return Promise.resolve();
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  private async pump(): Promise<void> {
    if (this.writing) return;
    this.writing = true;
    while (this.items.length > 0 && !this.discardPending) {
      const block = this.items.shift()!;
      try {
        await this.write(block);
      } catch (err) {
        // A file that refused one block would have a hole: keep nothing more.
        this.fail(asError(err), true);
      }
    }
    this.writing = false;
    if (this.pendingCount === 0) this.wakeDrainWaiters();
    else if (!this.discardPending) void this.pump();
  }

  private fail(error: Error, discard: boolean): void {
    if (this.failure) return;
    this.failure = error;
    this.accepting = false;
    this.discardPending = discard;
    if (discard) this.items = [];
    this.onFailure?.(error);
    if (this.pendingCount === 0) this.wakeDrainWaiters();
    else if (!this.writing && !this.discardPending) void this.pump();
  }

  private wakeDrainWaiters(): void {
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const wake of waiters) wake();
  }
}
