import { localSttApi, type LocalSttStatus, type TranscriptSegment } from "../ipc";
import { t } from "../i18n/i18n";

// Live text from the local whisper model. Whisper decodes stretches, not streams, so the
// meeting's audio is kept at 16 kHz and the newest stretch of up to 30 s (with 1 s before
// what is settled) is decoded again and again; only segments safely before the window's
// end are committed. One request is outstanding at a time; when decoding falls behind, the
// oldest audio beyond 10 minutes is given up and reported, once per stretch given up.
// A window whose request fails is given up too and the failure reported; live text goes on
// with the next window, and the same failure is not reported again before a success.
//
// Positions are counts of 16 kHz samples since the transcriber was created.

export const RATE = 16000;
const MIN_NEW = 5 * RATE;
const OVERLAP = 1 * RATE;
const MAX_WINDOW = 30 * RATE;
const MAX_BACKLOG = 600 * RATE;
const COMMIT_GUARD_S = 1.5;
const MIN_FINAL = 1 * RATE;
const LAG_SECONDS = 20;
const SILENCE_RMS = 0.002;
const MAX_RUN = 12;

/** 48 kHz to 16 kHz by averaging each three samples; a remainder waits for the next block. */
export class Downsampler48kTo16k {
  private rest: number[] = [];

  push(input: Int16Array): Int16Array {
    const n = this.rest.length + input.length;
    const at = (i: number) => (i < this.rest.length ? this.rest[i] : input[i - this.rest.length]);
    const out = new Int16Array(Math.floor(n / 3));
    for (let k = 0; k < out.length; k++) out[k] = Math.round((at(3 * k) + at(3 * k + 1) + at(3 * k + 2)) / 3);
    const rest: number[] = [];
    for (let i = out.length * 3; i < n; i++) rest.push(at(i));
    this.rest = rest;
    return out;
  }
}

export function normalizeWord(word: string): string {
  return word.toLowerCase().replace(/[^\p{L}\p{N}]/gu, "");
}

/** The new text without the run of 2 to 12 words that repeats the end of the previous one. */
export function dropRepeatedPrefix(previous: string, next: string): string {
  const prev = previous.split(/\s+/).filter((w) => w !== "");
  const words = next.split(/\s+/).filter((w) => w !== "");
  for (let i = Math.min(prev.length, words.length, MAX_RUN); i >= 2; i--) {
    let same = true;
    for (let k = 0; k < i && same; k++) same = normalizeWord(prev[prev.length - i + k]) === normalizeWord(words[k]);
    if (same) return words.slice(i).join(" ");
  }
  return words.join(" ");
}

export function isNoiseText(text: string): boolean {
  const s = text.trim();
  return s === "" || (s.startsWith("[") && s.endsWith("]")) || (s.startsWith("(") && s.endsWith(")"));
}

export function isSilent(samples: Int16Array): boolean {
  if (samples.length === 0) return true;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = samples[i] / 32768;
    sum += v * v;
  }
  return Math.sqrt(sum / samples.length) < SILENCE_RMS;
}

export interface CommitPlan {
  commits: TranscriptSegment[];
  /** Seconds up to which the window's audio is settled. */
  committedEnd: number;
}

/** Which segments of a window are safe to commit, and how far the settled point moves. */
export function selectCommits(
  segments: TranscriptSegment[],
  windowEnd: number,
  committedSeconds: number,
  commitAll: boolean,
): CommitPlan {
  const guard = commitAll ? Infinity : windowEnd - COMMIT_GUARD_S;
  let committedEnd = committedSeconds;
  const commits: TranscriptSegment[] = [];
  for (const seg of segments) {
    if (seg.end > guard) break;
    committedEnd = Math.max(committedEnd, seg.end);
    const mid = (seg.start + seg.end) / 2;
    if (mid < committedSeconds || isNoiseText(seg.text)) continue;
    commits.push({ ...seg, text: seg.text.trim() });
  }
  if (segments.length === 0) committedEnd = Math.max(committedEnd, Math.min(guard, windowEnd));
  return { commits, committedEnd };
}

export interface LocalLiveOptions {
  language: string;
  transcribe: (samples: Int16Array, language: string) => Promise<TranscriptSegment[]>;
  onText: (text: { text: string; start: number; end: number }) => void;
  onError: (error: unknown) => void;
  onLagging?: () => void;
  onSkipped?: (span: { start: number; end: number }) => void;
}

export class LocalLiveTranscriber {
  private chunks: Int16Array[] = [];
  private base = 0;
  private total = 0;
  private committed = 0;
  private lastEnd = 0;
  private lastText = "";
  private busy: Promise<void> | null = null;
  private errorReported = false;
  private pendingSkip: { start: number; end: number } | null = null;
  private lagged = false;
  private readonly down = new Downsampler48kTo16k();

  constructor(private readonly opts: LocalLiveOptions) {}

  /** One recording block: 16-bit samples at 48 kHz. */
  push(block: ArrayBuffer): void {
    const samples = this.down.push(new Int16Array(block, 0, Math.floor(block.byteLength / 2)));
    if (samples.length === 0) return;
    this.chunks.push(samples);
    this.total += samples.length;
    this.skipOverflow();
    this.kick(false).catch(() => {});
  }

  /** Resolves once every remaining second of audio has been decoded. */
  async stop(): Promise<void> {
    if (this.busy) await this.busy.catch(() => {});
    await this.kick(true).catch(() => {});
    this.flushSkipped();
  }

  /** For tests and the benchmark: the settled position and the samples kept. */
  get state() {
    return { base: this.base, total: this.total, committed: this.committed, lastEnd: this.lastEnd };
  }

  private skipOverflow(): void {
    const limit = this.total - MAX_BACKLOG;
    if (limit > this.committed) {
      const start = this.committed / RATE;
      this.committed = limit;
      this.lastEnd = Math.max(this.lastEnd, limit);
      this.trim();
      // Blocks keep coming every 100 ms while a slow request runs: one notice for the stretch.
      if (this.pendingSkip && this.pendingSkip.end === start) this.pendingSkip.end = limit / RATE;
      else {
        this.flushSkipped();
        this.pendingSkip = { start, end: limit / RATE };
      }
    }
  }

  private flushSkipped(): void {
    const span = this.pendingSkip;
    this.pendingSkip = null;
    if (span) this.opts.onSkipped?.(span);
  }

  private trim(): void {
    const keep = Math.max(0, this.committed - OVERLAP);
    while (this.chunks.length > 1 && this.base + this.chunks[0].length <= keep) {
      this.base += this.chunks[0].length;
      this.chunks.shift();
    }
  }

  private slice(from: number, to: number): Int16Array {
    const out = new Int16Array(Math.max(0, to - from));
    let pos = this.base;
    for (const chunk of this.chunks) {
      const end = pos + chunk.length;
      const a = Math.max(from, pos);
      const b = Math.min(to, end);
      if (a < b) out.set(chunk.subarray(a - pos, b - pos), a - from);
      pos = end;
      if (pos >= to) break;
    }
    return out;
  }

  private kick(final: boolean): Promise<void> {
    if (this.busy) return this.busy;
    const run = this.loop(final).finally(() => {
      if (this.busy === run) this.busy = null;
    });
    this.busy = run;
    return run;
  }

  private async loop(final: boolean): Promise<void> {
    for (;;) {
      this.flushSkipped();
      if ((this.total - this.committed) / RATE > LAG_SECONDS && !this.lagged) {
        this.lagged = true;
        this.opts.onLagging?.();
      }
      if (final ? this.total - this.committed < MIN_FINAL : this.total - this.lastEnd < MIN_NEW) return;
      const start = Math.max(0, this.committed - OVERLAP);
      const end = Math.min(this.total, start + MAX_WINDOW);
      this.lastEnd = end;
      const from = Math.max(start, this.base);
      const windowStart = from / RATE;
      const windowEnd = end / RATE;

      let segments: TranscriptSegment[] = [];
      if (!isSilent(this.slice(Math.max(this.committed, this.base), end))) {
        try {
          const got = await this.opts.transcribe(this.slice(from, end), this.opts.language);
          segments = (Array.isArray(got) ? got : []).map((s) => ({
            start: s.start + windowStart,
            end: s.end + windowStart,
            text: typeof s.text === "string" ? s.text : "",
          }));
        } catch (err) {
          // This window is lost; the meeting's later audio still gets its text.
          this.committed = Math.max(this.committed, end);
          this.trim();
          if (!this.errorReported) {
            this.errorReported = true;
            this.opts.onError(err);
          }
          return;
        }
        this.errorReported = false;
      }

      const commitAll = final || end - start === MAX_WINDOW;
      const plan = selectCommits(segments, windowEnd, this.committed / RATE, commitAll);
      for (const seg of plan.commits) {
        const text = dropRepeatedPrefix(this.lastText, seg.text);
        if (text === "") continue;
        this.lastText = seg.text;
        this.opts.onText({ text, start: seg.start, end: seg.end });
      }
      this.committed = final ? end : Math.max(this.committed, Math.min(end, Math.round(plan.committedEnd * RATE)));
      this.trim();
    }
  }
}

export function isLocalSttReady(status: LocalSttStatus | null | undefined): boolean {
  return !!status && status.engineAvailable === true && status.activeModel !== null && status.activeModel !== undefined;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return "";
}

/** The user's text for the two markers of the local engine; null for anything else. */
export function localSttErrorMessage(error: unknown): string | null {
  const message = messageOf(error);
  if (message.includes("local-stt:no-model")) return t("local.error.noModel");
  if (message.includes("local-stt:wav-only")) return t("local.error.wavOnly");
  return null;
}

export const transcribeWindow = (samples: Int16Array, language: string) => localSttApi.transcribeWindow(samples, language);
