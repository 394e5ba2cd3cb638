// Readings taken from the mix's analyser for the meters, the waveform and the
// speech-activity detector.

/** The loudness of a stretch of time-domain bytes (128 is silence), 0..1. */
export function levelFromTimeDomain(bytes: ArrayLike<number>): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) {
    const v = (bytes[i]! - 128) / 128;
    sum += v * v;
  }
  return Math.sqrt(sum / bytes.length);
}

/** A level as the meters show it: 0..1, anything that is not a number counting as 0. */
export function clampLevel(level: number): number {
  return Number.isFinite(level) ? Math.max(0, Math.min(1, level)) : 0;
}

export const SPEECH_THRESHOLD_DB = -38;

/** Speech, roughly: loud on average, or one band clearly loud. */
export function isSpeaking(bins: ArrayLike<number>, threshold = SPEECH_THRESHOLD_DB): boolean {
  if (bins.length === 0) return false;
  let sum = 0;
  let loudest = -Infinity;
  for (let i = 0; i < bins.length; i++) {
    const v = bins[i]!;
    sum += v;
    if (v > loudest) loudest = v;
  }
  return sum / bins.length > threshold || loudest > threshold + 12;
}

export const WAVE_BARS = 96;

/** How tall bar `bar` of the live waveform wants to be, 0..1, from decibel bins. */
export function barLevel(bins: ArrayLike<number> | null, bar: number, nowMs: number, paused: boolean): number {
  let level: number;
  if (bins && bins.length > 0) {
    const db = bins[Math.floor((bar / WAVE_BARS) * bins.length)]!;
    level = Number.isFinite(db) ? Math.max(0, Math.min(1, (db + 100) / 70)) : 0;
  } else {
    // Nothing to show yet: a slow ripple says the view is alive.
    level = 0.05 + 0.05 * Math.sin(nowMs / 600 + bar * 0.3);
  }
  return paused ? level * 0.2 : level;
}
