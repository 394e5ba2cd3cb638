import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { cloudApi } from "../ipc";
import { t } from "../i18n/i18n";
import type { NotificationType } from "../shell/notifications";
import { CloudCreditsState, formatCredits, type CreditsSnapshot } from "./credits";

const RECORDING_REFRESH_MS = 300_000;
const PURCHASE_POLL_MS = 10_000;
const PURCHASE_GIVE_UP_MS = 1_800_000;

type Notify = (message: string, type?: NotificationType, duration?: number) => void;

export interface PurchaseApi {
  openCheckout(url: string): Promise<unknown>;
}

/** Only secure checkout pages are opened; anything else from the cloud is refused. */
export function isSafeCheckoutUrl(url: string): boolean {
  try {
    return new URL(url).protocol === "https:";
  } catch {
    return false;
  }
}

/**
 * The purchase flow: opens the checkout in the browser and waits for the balance to rise
 * above what it was when the purchase started. Plain class so it is testable without React.
 */
export class PurchaseFlow {
  private baseline: number | null = null;
  private pendingFlag = false;
  private poll: ReturnType<typeof setInterval> | null = null;
  private giveUp: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly credits: CloudCreditsState,
    private readonly notify: Notify,
    private readonly api: PurchaseApi = cloudApi,
  ) {
    credits.subscribe(() => this.onBalance());
  }

  get pending(): boolean {
    return this.pendingFlag;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): boolean => this.pendingFlag;

  async startPurchase(url: string): Promise<void> {
    this.baseline = this.credits.getSnapshot().credits?.balance_mc ?? null;
    this.setPending(true);
    try {
      if (!isSafeCheckoutUrl(url)) throw new Error("refused checkout address");
      await this.api.openCheckout(url);
    } catch {
      this.setPending(false);
      this.notify(t("cloud.buy.openFailed"), "error", 6000);
      return;
    }
    this.poll = setInterval(() => void this.credits.refresh(), PURCHASE_POLL_MS);
    this.giveUp = setTimeout(() => this.setPending(false), PURCHASE_GIVE_UP_MS);
  }

  /** The window got the focus. */
  onFocus(): void {
    if (this.pendingFlag) void this.credits.refresh();
  }

  dispose(): void {
    this.setPending(false);
    this.listeners.clear();
  }

  private onBalance(): void {
    if (!this.pendingFlag) return;
    const balance = this.credits.getSnapshot().credits?.balance_mc;
    if (balance === undefined) return;
    if (this.baseline === null) {
      this.baseline = balance;
      return;
    }
    if (balance > this.baseline) {
      const amount = formatCredits((balance - this.baseline) / 1000);
      this.setPending(false);
      this.notify(t("cloud.buy.success", { amount }), "success", 6000);
    }
  }

  private setPending(value: boolean): void {
    if (!value) {
      if (this.poll !== null) clearInterval(this.poll);
      if (this.giveUp !== null) clearTimeout(this.giveUp);
      this.poll = null;
      this.giveUp = null;
    }
    if (this.pendingFlag === value) return;
    this.pendingFlag = value;
    for (const l of [...this.listeners]) l();
  }
}

export interface CreditsHandle {
  store: CloudCreditsState;
  snapshot: CreditsSnapshot;
  purchase: PurchaseFlow;
  purchasePending: boolean;
}

/** The credit state of the main screen, kept current while the cloud is in use. */
export function useCredits(options: {
  provider: string;
  coachUsesCloud: boolean;
  isRecording: boolean;
  notify: Notify;
}): CreditsHandle {
  const { provider, coachUsesCloud, isRecording } = options;
  const notify = useRef(options.notify);
  notify.current = options.notify;
  const [store] = useState(() => new CloudCreditsState(cloudApi.getCredits));
  const [purchase] = useState(() => new PurchaseFlow(store, (...a) => notify.current(...a)));
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const purchasePending = useSyncExternalStore(purchase.subscribe, purchase.getSnapshot);
  const enabled = provider === "cloud" || coachUsesCloud;

  useEffect(() => () => {
    store.dispose();
    purchase.dispose();
  }, [store, purchase]);

  useEffect(() => {
    if (store.setEnabled(enabled)) void store.refresh();
  }, [store, enabled]);

  useEffect(() => {
    if (!enabled || !isRecording) return;
    const id = setInterval(() => void store.refresh(), RECORDING_REFRESH_MS);
    return () => clearInterval(id);
  }, [store, enabled, isRecording]);

  useEffect(() => {
    const onFocus = () => {
      if (provider === "cloud") void store.refresh();
      purchase.onFocus();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [store, purchase, provider]);

  // The low-balance warning shows once, and again only after the balance was fine.
  const lowShown = useRef(false);
  useEffect(() => {
    if (snapshot.level === "ok") lowShown.current = false;
    if (provider === "cloud" && snapshot.level === "low" && !lowShown.current) {
      lowShown.current = true;
      notify.current(t("cloud.toast.low"), "warning", 6000);
    }
  }, [provider, snapshot.level]);

  return { store, snapshot, purchase, purchasePending };
}

/** A refresh a little after something used the cloud. */
export function useDelayedRefresh(store: CloudCreditsState): (ms: number) => void {
  return useCallback((ms: number) => void setTimeout(() => void store.refresh(), ms), [store]);
}
