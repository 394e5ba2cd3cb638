import { useEffect, useRef } from "react";
import { WAVE_BARS, barLevel } from "./levels";
import type { AnalyserRef } from "./analyserHooks";

const FALLBACK_COLOUR = "#cfff50";

/** The live waveform: 96 bars following the mix's spectrum, sinking while paused. */
export function LiveWaveform({
  analyserRef,
  audioData,
  isPaused,
}: {
  analyserRef: AnalyserRef;
  audioData: Float32Array | null;
  isPaused: boolean;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const latest = useRef({ audioData, isPaused });
  latest.current = { audioData, isPaused };

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    let width = 0;
    let height = 0;
    let colour = FALLBACK_COLOUR;
    const resize = () => {
      const ratio = window.devicePixelRatio || 1;
      width = el.clientWidth;
      height = el.clientHeight;
      el.width = Math.round(width * ratio);
      el.height = Math.round(height * ratio);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      colour = getComputedStyle(el).color || FALLBACK_COLOUR;
    };
    resize();
    const observer = new ResizeObserver(resize);
    observer.observe(el);

    const smoothed = new Float32Array(WAVE_BARS);
    let bins: Float32Array<ArrayBuffer> | null = null;
    let frame = requestAnimationFrame(function draw(now) {
      frame = requestAnimationFrame(draw);
      ctx.clearRect(0, 0, width, height);
      const analyser = analyserRef.current;
      let data: Float32Array | null = latest.current.audioData;
      if (analyser) {
        if (bins?.length !== analyser.frequencyBinCount) bins = new Float32Array(analyser.frequencyBinCount);
        analyser.getFloatFrequencyData(bins);
        data = bins;
      }
      const slot = width / WAVE_BARS;
      const barWidth = Math.max(1, slot / 2);
      ctx.fillStyle = colour;
      for (let bar = 0; bar < WAVE_BARS; bar++) {
        const s = smoothed[bar]! * 0.72 + barLevel(data, bar, now, latest.current.isPaused) * 0.28;
        smoothed[bar] = s;
        const h = Math.max(2, s * height * 0.9);
        ctx.globalAlpha = 0.5 + s * 0.5;
        ctx.fillRect(bar * slot, (height - h) / 2, barWidth, h);
      }
      ctx.globalAlpha = 1;
    });
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [analyserRef]);

  return <canvas ref={canvas} className="live-waveform" aria-hidden />;
}
