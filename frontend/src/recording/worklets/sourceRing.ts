// The system audio's half of the audio path: chunks from the core wait here
// until the audio thread plays them into the mix.

/**
 * The most system audio kept waiting: three seconds at 48 kHz. A short stall
 * of the audio thread (a busy page, a garbage collection) leaves chunks
 * waiting; they are played late rather than lost. Past this much backlog the
 * oldest samples go.
 */
export const MAX_BACKLOG_SAMPLES = 144_000;

/** The backlog kept without catching up: a tenth of a second at 48 kHz. */
export const CATCH_UP_ABOVE_SAMPLES = 4_800;

export class PcmSourceRing {
  readonly ring: Float32Array;
  readIndex = 0;
  writeIndex = 0;
  available = 0;

  constructor(readonly capacity = MAX_BACKLOG_SAMPLES) {
    this.ring = new Float32Array(capacity);
  }

  /** Queues 16-bit samples; when the ring is full the oldest give way. */
  write(samples: Int16Array): void {
    const { ring, capacity } = this;
    for (let i = 0; i < samples.length; i++) {
      if (this.available === capacity) {
        this.readIndex = (this.readIndex + 1) % capacity;
        this.available--;
      }
      ring[this.writeIndex] = samples[i]! / 32768;
      this.writeIndex = (this.writeIndex + 1) % capacity;
      this.available++;
    }
  }

  /**
   * Fills `out` from the ring, with silence once it runs dry. After a stall the backlog
   * would keep the system audio that late behind the microphone for the rest of the
   * recording: while more waits than this read and a short margin, a sample in 64 is passed
   * over, so the two draw together again within a minute or so per second of backlog.
   */
  read(out: Float32Array): void {
    const { ring, capacity } = this;
    const excess = this.available - out.length - CATCH_UP_ABOVE_SAMPLES;
    if (excess > 0) {
      const skip = Math.min(excess, Math.max(1, out.length >> 6));
      this.readIndex = (this.readIndex + skip) % capacity;
      this.available -= skip;
    }
    for (let i = 0; i < out.length; i++) {
      if (this.available > 0) {
        out[i] = ring[this.readIndex]!;
        this.readIndex = (this.readIndex + 1) % capacity;
        this.available--;
      } else {
        out[i] = 0;
      }
    }
  }
}

/** The samples of a port message, or null for anything that is not a sample buffer. */
export function samplesOf(data: unknown): Int16Array | null {
  if (!(data instanceof ArrayBuffer)) return null;
  return new Int16Array(data, 0, data.byteLength >> 1);
}
