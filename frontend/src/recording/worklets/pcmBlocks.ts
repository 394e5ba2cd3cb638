// The tap's half of the audio path: the mix, one render quantum at a time, cut
// into 100 ms blocks of 16-bit samples for the session file and live transcription.

/** Samples in one block: 100 ms at 48 kHz. */
export const BLOCK_SAMPLES = 4800;

/** A sample of the mix as a signed 16-bit value: full scale is −32768 below zero and 32767 above. */
export function toInt16(sample: number): number {
  const clamped = Math.max(-1, Math.min(1, sample));
  // Int16Array storage cuts the fraction toward zero; NaN becomes 0.
  return clamped < 0 ? clamped * 32768 : clamped * 32767;
}

export class PcmBlockCollector {
  readonly buffer = new Int16Array(BLOCK_SAMPLES);
  writeIndex = 0;

  /** `post` receives each full block as a buffer of its own, ready to be transferred. */
  constructor(private readonly post: (block: ArrayBuffer) => void) {}

  /** Adds one quantum; the channels are averaged into mono. */
  push(channels: readonly Float32Array[]): void {
    const count = channels.length;
    if (count === 0) return;
    const frames = channels[0]!.length;
    for (let i = 0; i < frames; i++) {
      let sum = 0;
      for (let c = 0; c < count; c++) sum += channels[c]![i] ?? 0;
      this.buffer[this.writeIndex++] = toInt16(sum / count);
      if (this.writeIndex === BLOCK_SAMPLES) {
        // A block may end mid-quantum; the rest of the quantum starts the next one.
        this.post(this.buffer.slice().buffer);
        this.writeIndex = 0;
      }
    }
  }
}

/**
 * Blocks the page may have waiting without having taken them. Pages of one site can
 * share a thread (a tab opened from this one, say), and another page's heavy work
 * then holds this one's messages; past this many the tap keeps its blocks and sends
 * them joined once the page takes one again, so a busy thread is not mistaken for a
 * core that cannot keep up with the writes.
 */
export const UNTAKEN_LIMIT = 8;
/** The most the tap keeps back (30 s); past it what is kept goes out anyway. */
export const HELD_LIMIT = 300;

/** Sends the tap's blocks to the page, joining those the page had no time to take. */
export class BlockCourier {
  private untaken = 0;
  private held: ArrayBuffer[] = [];

  constructor(private readonly send: (block: ArrayBuffer) => void) {}

  /** A full block from the collector. */
  offer(block: ArrayBuffer): void {
    this.held.push(block);
    this.flush();
  }

  /** The page says it took a block. */
  taken(): void {
    if (this.untaken > 0) this.untaken--;
    this.flush();
  }

  private flush(): void {
    if (this.held.length === 0) return;
    if (this.untaken >= UNTAKEN_LIMIT && this.held.length < HELD_LIMIT) return;
    const joined = this.held.length === 1 ? this.held[0]! : join(this.held);
    this.held = [];
    this.untaken++;
    this.send(joined);
  }
}

function join(blocks: readonly ArrayBuffer[]): ArrayBuffer {
  const out = new Uint8Array(blocks.reduce((n, b) => n + b.byteLength, 0));
  let at = 0;
  for (const b of blocks) {
    out.set(new Uint8Array(b), at);
    at += b.byteLength;
  }
  return out.buffer;
}
