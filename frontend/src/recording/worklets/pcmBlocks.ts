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
