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

/** Bytes of one second of the recording: 48 kHz, mono, 16-bit. */
const BYTES_PER_SECOND = 96_000;

/**
 * The most audio one write carries: five seconds. The bridge reads a write's bytes as a
 * JSON list of numbers (up to four characters each) in a body of at most 8 MB.
 */
export const MAX_WRITE_BYTES = 5 * BYTES_PER_SECOND;

/**
 * The most audio kept waiting for the core: five minutes, about 29 MB. A busy machine
 * answers slowly for a while and catches up; a core that has not taken anything for this
 * long is not going to.
 */
export const WRITE_BACKLOG_LIMIT_BYTES = 300 * BYTES_PER_SECOND;

/** The core fell so far behind that the page stopped taking audio; what was queued is still written. */
export class WriteBacklogFull extends Error {
  constructor(limitBytes: number) {
    super(`Audio write backlog is full (${limitBytes} bytes waiting)`);
    this.name = "WriteBacklogFull";
  }
}

/**
 * The blocks, one after the other, in a buffer of their own. (The tap's worklet joins its
 * blocks with code of its own: a module both import would be bundled into the page's shared
 * chunk, which the worklet scope cannot load.)
 */
function joinBlocks(blocks: readonly Uint8Array[], totalBytes: number): Uint8Array {
  const out = new Uint8Array(totalBytes);
  blocks.reduce((at, block) => {
    out.set(block, at);
    return at + block.byteLength;
  }, 0);
  return out;
}

export interface WriteQueueLimits {
  /** The most bytes waiting and in flight; a block past it fails the queue. */
  backlogBytes: number;
  /** The most bytes in one write; even, so no write ends inside a sample. */
  writeBytes: number;
}

const DEFAULT_LIMITS: WriteQueueLimits = { backlogBytes: WRITE_BACKLOG_LIMIT_BYTES, writeBytes: MAX_WRITE_BYTES };

/**
 * The blocks on their way to the session file, oldest first, with exactly one write in
 * flight so they reach the file in capture order. Whatever piled up while a write was out
 * goes in the next one, joined (up to `writeBytes`): a core that answers slowly is sent
 * more at a time and catches up, however slow each answer. Only a backlog past
 * `backlogBytes` stops the queue, rather than growing memory without end.
 */
export class AudioWriteQueue {
  private items: Uint8Array[] = [];
  private queuedBytes = 0;
  private inFlightBytes = 0;
  private writing = false;
  private accepting = true;
  private discardPending = false;
  private failure: Error | null = null;
  private drainWaiters: (() => void)[] = [];
  readonly limits: WriteQueueLimits;

  constructor(
    private readonly write: (block: Uint8Array) => Promise<unknown>,
    limits: Partial<WriteQueueLimits> = {},
    private readonly onFailure?: (error: Error) => void,
  ) {
    this.limits = { ...DEFAULT_LIMITS, ...limits };
  }

  /** Bytes waiting, plus those being written. */
  get pendingBytes(): number {
    return this.queuedBytes + this.inFlightBytes;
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
    if (this.pendingBytes + block.byteLength > this.limits.backlogBytes) {
      // What is already queued still reaches the file.
      this.fail(new WriteBacklogFull(this.limits.backlogBytes), false);
      return false;
    }
    if (block.byteLength === 0) return true;
    this.items.push(block);
    this.queuedBytes += block.byteLength;
    void this.pump();
    return true;
  }

  stopAccepting(): void {
    this.accepting = false;
  }

  /** Stops taking blocks and resolves once the last write has settled. */
  drain(): Promise<void> {
    this.stopAccepting();
    if (this.pendingBytes === 0 && !this.writing) return Promise.resolve();
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  private async pump(): Promise<void> {
    if (this.writing) return;
    this.writing = true;
    while (this.items.length > 0 && !this.discardPending) {
      const batch = this.takeBatch();
      this.inFlightBytes = batch.byteLength;
      try {
        await this.write(batch);
      } catch (err) {
        // A file that refused one write would have a hole: keep nothing more.
        this.fail(asError(err), true);
      }
      this.inFlightBytes = 0;
    }
    this.writing = false;
    if (this.pendingBytes === 0) this.wakeDrainWaiters();
    else if (!this.discardPending) void this.pump();
  }

  /** The oldest waiting bytes, up to one write's worth; a block too big for one write is split. */
  private takeBatch(): Uint8Array {
    const parts: Uint8Array[] = [];
    let bytes = 0;
    while (this.items.length > 0 && bytes < this.limits.writeBytes) {
      const head = this.items[0]!;
      const room = this.limits.writeBytes - bytes;
      if (head.byteLength <= room) {
        parts.push(head);
        this.items.shift();
        bytes += head.byteLength;
      } else {
        parts.push(head.subarray(0, room));
        this.items[0] = head.subarray(room);
        bytes += room;
      }
    }
    this.queuedBytes -= bytes;
    return parts.length === 1 ? parts[0]! : joinBlocks(parts, bytes);
  }

  private fail(error: Error, discard: boolean): void {
    if (this.failure) return;
    this.failure = error;
    this.accepting = false;
    this.discardPending = discard;
    if (discard) {
      this.items = [];
      this.queuedBytes = 0;
    }
    this.onFailure?.(error);
    if (this.pendingBytes === 0 && !this.writing) this.wakeDrainWaiters();
    else if (!this.writing && !this.discardPending) void this.pump();
  }

  private wakeDrainWaiters(): void {
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const wake of waiters) wake();
  }
}
