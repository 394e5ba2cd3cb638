import type { EngineProgress, FitKind, RankedRegistryEntry } from "./engineApi";

/** Bytes for people: 1536 -> "1.5 KB", 1000000 -> "977 KB", 5 GiB -> "5.0 GB". */
export function formatEngineBytes(n: number): string {
  if (!(n > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  const u = Math.min(3, Math.floor(Math.log(n) / Math.log(1024)));
  const v = n / 1024 ** u;
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toFixed(0)} ${units[u]}`;
}

/** MiB for people: 512 -> "512 MB", 8192 -> "8.0 GB", 24576 -> "24 GB". */
export function formatMb(mb: number): string {
  if (mb < 1024) return `${mb} MB`;
  const gb = mb / 1024;
  return `${mb >= 10240 ? Math.round(gb).toFixed(0) : gb.toFixed(1)} GB`;
}

/** The bar's percentage, or nothing when the total is unknown. */
export function progressPercent(p: EngineProgress | null): number | null {
  if (!p || !(p.total > 0)) return null;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}

/** What picking an entry sends: its best size when it has one. */
export function pickReference(entry: RankedRegistryEntry): string {
  return entry.bestTag ? `${entry.name}:${entry.bestTag}` : entry.name;
}

export const fits = (verdict: FitKind) => verdict !== "tooBig";

/** The entries matching the search (name, summary, capabilities), and only those that fit when asked. */
export function filterEntries(entries: RankedRegistryEntry[], search: string, onlyFits: boolean): RankedRegistryEntry[] {
  const query = search.trim().toLowerCase();
  return entries.filter((e) => {
    if (query && ![e.name, e.summary ?? "", ...e.capabilities].join(" ").toLowerCase().includes(query)) return false;
    if (onlyFits && !e.tagsWithFit.some((t) => fits(t.fit.verdict))) return false;
    return true;
  });
}

/** The first three entries whose best size exists and fits. */
export function recommendations(filtered: RankedRegistryEntry[]): RankedRegistryEntry[] {
  return filtered.filter((e) => e.bestTag !== null && e.tagsWithFit[0] && fits(e.tagsWithFit[0].fit.verdict)).slice(0, 3);
}

/** The VRAM field's text as an override: nothing when blank, never below 0. */
export function parseOverride(text: string): number | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  const n = Number(trimmed);
  return Number.isFinite(n) ? Math.max(0, n) : null;
}

