import type { Credits } from "../ipc";
import { t } from "../i18n/i18n";
import { normalizeCloudError, type CloudError } from "./cloudErrors";

// The main screen's view of the cloud balance. Refreshes may overlap (timer, focus, purchase
// polling, after each use); only the newest answer is stored, and `markExhausted` voids every
// answer still under way, so a stale positive balance never hides an exhaustion the cloud
// has just reported.

export type CreditLevel = "ok" | "low" | "exhausted";

export const DEFAULT_RATES = { live: 14, live_multi: 16, file: 6, file_multi: 8 };

export function creditLevel(credits: Credits | null): CreditLevel {
  if (!credits) return "ok";
  if (credits.balance_mc <= 0) return "exhausted";
  if (credits.balance_credits < 10) return "low";
  return "ok";
}

/** 12.38 → "12.3", 5 → "5", 250.9 → "250", negative → "0". */
export function formatCredits(value: number): string {
  const v = Number.isFinite(value) ? Math.max(0, value) : 0;
  if (v >= 100) return String(Math.floor(v));
  const tenths = Math.floor(v * 10 + 1e-9) / 10;
  return Number.isInteger(tenths) ? String(tenths) : tenths.toFixed(1);
}

export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  if (s < 60) return t("cloud.duration.under1");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h === 0) return t("cloud.duration.min", { m });
  if (m === 0) return t("cloud.duration.h", { h });
  return t("cloud.duration.hmin", { h, m });
}

export function formatPrice(eur: number, locale: "en" | "es"): string {
  return new Intl.NumberFormat(locale === "es" ? "es-ES" : "en-IE", { style: "currency", currency: "EUR" }).format(eur);
}

export interface CreditsSnapshot {
  credits: Credits | null;
  error: CloudError | null;
  level: CreditLevel;
  paused: boolean;
}

export class CloudCreditsState {
  private credits: Credits | null = null;
  private error: CloudError | null = null;
  private pausedFlag = false;
  private request = 0;
  private enabled = false;
  private disposed = false;
  private snapshot: CreditsSnapshot = { credits: null, error: null, level: "ok", paused: false };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly fetchCredits: () => Promise<Credits>) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): CreditsSnapshot => this.snapshot;

  get level(): CreditLevel {
    return this.snapshot.level;
  }

  get paused(): boolean {
    return this.snapshot.paused;
  }

  /** Returns whether it just became enabled. */
  setEnabled(enabled: boolean): boolean {
    const became = enabled && !this.enabled;
    this.enabled = enabled;
    return became;
  }

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
  }

  async refresh(): Promise<void> {
    if (!this.enabled) return;
    const mine = ++this.request;
    try {
      const credits = await this.fetchCredits();
      if (this.disposed || mine !== this.request) return;
      this.credits = credits;
      this.error = null;
      this.pausedFlag = false;
    } catch (err) {
      if (this.disposed || mine !== this.request) return;
      this.error = normalizeCloudError(err);
    }
    this.publish();
  }

  markExhausted(): void {
    this.request++;
    const previous = this.credits;
    this.credits = {
      ...(previous ?? { cloud_paused: false, jev_mc_per_call: null }),
      balance_mc: 0,
      balance_credits: 0,
      estimate: { live_seconds: 0, file_seconds: 0 },
      rates_mc_per_sec: previous?.rates_mc_per_sec ?? { ...DEFAULT_RATES },
    } as Credits;
    this.publish();
  }

  markPaused(): void {
    this.pausedFlag = true;
    this.publish();
  }

  private publish(): void {
    const paused = this.credits?.cloud_paused === true || this.pausedFlag || this.error?.kind === "Paused";
    this.snapshot = { credits: this.credits, error: this.error, level: creditLevel(this.credits), paused };
    for (const l of [...this.listeners]) l();
  }
}
