function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

function wholeSeconds(seconds: number): number {
  return Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
}

/** MM:SS with the minutes never wrapped into hours: 75:03, 100:00. */
export function formatMinutesSeconds(seconds: number): string {
  const t = wholeSeconds(seconds);
  return `${pad2(Math.floor(t / 60))}:${pad2(t % 60)}`;
}

/** A length: h:mm:ss from one hour on (1:02:05), else m:ss (7:09). */
export function formatLength(seconds: number): string {
  const t = wholeSeconds(seconds);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}
