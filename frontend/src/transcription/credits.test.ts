import { describe, expect, it, vi } from "vitest";
import type { Credits } from "../ipc";
import { CloudCreditsState, creditLevel, formatCredits, formatDuration, formatPrice } from "./credits";
import { isSafeCheckoutUrl, PurchaseFlow } from "./useCredits";

const credits = (balance_mc: number, balance_credits = balance_mc / 1000, extra: Partial<Credits> = {}): Credits => ({
  balance_mc,
  balance_credits,
  rates_mc_per_sec: { live: 20, live_multi: 22, file: 9, file_multi: 10 },
  estimate: { live_seconds: 100, file_seconds: 300 },
  cloud_paused: false,
  jev_mc_per_call: null,
  ...extra,
});

describe("forms", () => {
  it.each([
    [0, 0.4, "exhausted"],
    [1, 0.001, "low"],
    [10000, 10, "ok"],
    [-5, 3, "exhausted"],
  ])("balance %i mc / %f credits is %s", (mc, cr, level) => expect(creditLevel(credits(mc, cr))).toBe(level));

  it.each([
    [99.96, "99.9"],
    [100.4, "100"],
    [-2, "0"],
    [12.38, "12.3"],
    [5.0, "5"],
    [250.9, "250"],
    [0.3, "0.3"],
  ])("credits %f as %s", (v, out) => expect(formatCredits(v)).toBe(out));

  it.each([
    [59, "under 1 min"],
    [125, "2 min"],
    [3600, "1 h"],
    [3660, "1 h 1 min"],
    [-4, "under 1 min"],
  ])("duration %i s as %s", (s, out) => expect(formatDuration(s)).toBe(out));

  it("prices in euros by the interface's country", () => {
    expect(formatPrice(9.5, "en")).toBe("€9.50");
    expect(formatPrice(9.5, "es").replace(/\s/g, " ")).toBe("9,50 €");
  });
});

describe("the credit state", () => {
  it("drops a refresh answer that arrives after an exhaustion", async () => {
    let answer!: (c: Credits) => void;
    const state = new CloudCreditsState(() => new Promise((r) => (answer = r)));
    state.setEnabled(true);
    const refreshing = state.refresh();
    state.markExhausted();
    answer(credits(50000));
    await refreshing;
    expect(state.level).toBe("exhausted");
    expect(state.getSnapshot().credits?.rates_mc_per_sec).toEqual({ live: 14, live_multi: 16, file: 6, file_multi: 8 });
  });

  it("keeps the last balance on a failed refresh and is paused by a Paused error", async () => {
    const fetch = vi.fn<() => Promise<Credits>>().mockResolvedValueOnce(credits(20000)).mockRejectedValueOnce({ kind: "Paused" });
    const state = new CloudCreditsState(fetch);
    await state.refresh();
    expect(fetch).not.toHaveBeenCalled(); // not enabled yet
    state.setEnabled(true);
    await state.refresh();
    await state.refresh();
    expect(state.getSnapshot().credits?.balance_mc).toBe(20000);
    expect(state.getSnapshot().error).toEqual({ kind: "Paused" });
    expect(state.paused).toBe(true);
  });
});

describe("buying credits", () => {
  function setup(start: Credits | null) {
    const balances: Credits[] = [];
    const state = new CloudCreditsState(async () => balances.shift()!);
    state.setEnabled(true);
    const notify = vi.fn();
    const openCheckout = vi.fn(async () => null);
    const flow = new PurchaseFlow(state, notify, { openCheckout });
    return { state, notify, openCheckout, flow, balances, ready: start ? (balances.push(start), state.refresh()) : Promise.resolve() };
  }

  it("thanks the user once the balance rises above where it started", async () => {
    const { state, notify, flow, balances, ready } = setup(credits(5000));
    await ready;
    await flow.startPurchase("https://pay.test/p1");
    expect(flow.pending).toBe(true);
    balances.push(credits(5000), credits(105000));
    await state.refresh();
    expect(flow.pending).toBe(true);
    await state.refresh();
    expect(flow.pending).toBe(false);
    expect(notify).toHaveBeenCalledWith("100 credits added. Thanks!", "success", 6000);
    flow.dispose();
  });

  it("takes the first balance read as the baseline when none was known", async () => {
    const { state, notify, flow, balances } = setup(null);
    await flow.startPurchase("https://pay.test/p1");
    balances.push(credits(7000), credits(9000));
    await state.refresh();
    expect(flow.pending).toBe(true);
    await state.refresh();
    expect(notify).toHaveBeenCalledWith("2 credits added. Thanks!", "success", 6000);
    flow.dispose();
  });

  it.each(["http://pay.test/p1", "javascript:alert(1)", "file:///etc/passwd", "not a url"])("never opens %s", async (url) => {
    const { notify, flow, openCheckout } = setup(null);
    await flow.startPurchase(url);
    expect(openCheckout).not.toHaveBeenCalled();
    expect(flow.pending).toBe(false);
    expect(notify).toHaveBeenCalledWith("Could not open the checkout in your browser.", "error", 6000);
    expect(isSafeCheckoutUrl(url)).toBe(false);
  });
});
