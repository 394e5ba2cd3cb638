const WIDTH = 160;
const HEIGHT = 28;

/** The small waveform of a list row, from the 96 preview peaks. */
export function MiniWave({ peaks }: { peaks?: number[] | null }) {
  return (
    <svg className="mini-wave" viewBox={`0 0 ${WIDTH} ${HEIGHT}`} preserveAspectRatio="none" aria-hidden>
      {peaks && peaks.length > 0 ? (
        peaks.map((peak, i) => {
          const slot = WIDTH / peaks.length;
          const gap = Math.max(1, 0.4 * slot);
          const width = Math.max(1, slot - gap);
          const height = Math.max(1.5, Math.min(1, Math.abs(peak)) * HEIGHT);
          return <rect key={i} x={i * slot} y={(HEIGHT - height) / 2} width={width} height={height} rx={0.5} fill="currentColor" />;
        })
      ) : (
        <line x1={0} x2={WIDTH} y1={HEIGHT / 2} y2={HEIGHT / 2} stroke="currentColor" strokeOpacity={0.25} strokeWidth={1} strokeDasharray="2 4" />
      )}
    </svg>
  );
}
