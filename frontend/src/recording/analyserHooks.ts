import { useEffect, useRef, useState } from "react";
import { SPEECH_THRESHOLD_DB, isSpeaking, levelFromTimeDomain } from "./levels";

export type AnalyserRef = { readonly current: AnalyserNode | null };

const LEVEL_INTERVAL_MS = 80;
const LEVEL_STEP = 0.01;

/**
 * The mix's loudness for the meters, 0..1: read at most every 80 ms of frame
 * time, and redrawn only when it moves by a visible step.
 */
export function useAudioLevel(analyserRef: AnalyserRef, active: boolean): number {
  const [level, setLevel] = useState(0);
  useEffect(() => {
    if (!active) {
      setLevel(0);
      return;
    }
    let shown = 0;
    let lastRead = -Infinity;
    let bytes: Uint8Array<ArrayBuffer> | null = null;
    let frame = requestAnimationFrame(function tick(time) {
      frame = requestAnimationFrame(tick);
      if (time - lastRead < LEVEL_INTERVAL_MS) return;
      lastRead = time;
      let next = 0;
      const analyser = analyserRef.current;
      if (analyser) {
        try {
          if (bytes?.length !== analyser.fftSize) bytes = new Uint8Array(analyser.fftSize);
          analyser.getByteTimeDomainData(bytes);
          next = levelFromTimeDomain(bytes);
        } catch {
          next = 0;
        }
      }
      if (Math.abs(next - shown) >= LEVEL_STEP || (next === 0 && shown !== 0)) {
        shown = next;
        setLevel(next);
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [analyserRef, active]);
  return level;
}

/**
 * Whether someone is speaking, from the mix's spectrum on every frame while
 * active; the coach reads when speech was last heard.
 */
export function useSpeechActivity(analyserRef: AnalyserRef, active: boolean, threshold = SPEECH_THRESHOLD_DB) {
  const isSpeakingRef = useRef(false);
  const lastSpeechAtRef = useRef<number | null>(null);
  useEffect(() => {
    isSpeakingRef.current = false;
    if (!active) return;
    let bins: Float32Array<ArrayBuffer> | null = null;
    let frame = requestAnimationFrame(function tick() {
      frame = requestAnimationFrame(tick);
      const analyser = analyserRef.current;
      if (!analyser) {
        isSpeakingRef.current = false;
        return;
      }
      if (bins?.length !== analyser.frequencyBinCount) bins = new Float32Array(analyser.frequencyBinCount);
      analyser.getFloatFrequencyData(bins);
      isSpeakingRef.current = isSpeaking(bins, threshold);
      if (isSpeakingRef.current) lastSpeechAtRef.current = performance.now();
    });
    return () => {
      cancelAnimationFrame(frame);
      isSpeakingRef.current = false;
    };
  }, [analyserRef, active, threshold]);
  return { isSpeakingRef, lastSpeechAtRef };
}
