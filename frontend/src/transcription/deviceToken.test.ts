import { describe, expect, it, vi } from "vitest";
import { DeviceTokenStore } from "./deviceToken";

describe("the device token's state", () => {
  it("counts as held until the core has said otherwise, and asks once at a time", async () => {
    let answer!: (v: { held: boolean; file: string | null }) => void;
    const tokenStatus = vi.fn(() => new Promise<{ held: boolean; file: string | null }>((r) => (answer = r)));
    const store = new DeviceTokenStore({ tokenStatus });
    const seen = vi.fn();
    store.subscribe(seen);
    const again = store.refresh();
    expect(tokenStatus).toHaveBeenCalledTimes(1);
    expect(store.missing()).toBe(false);
    answer({ held: false, file: "/cfg/device_token" });
    await again;
    expect(store.missing()).toBe(true);
    expect(store.getSnapshot()).toEqual({ known: true, held: false, file: "/cfg/device_token" });
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("stays unknown when the core cannot answer", async () => {
    const store = new DeviceTokenStore({ tokenStatus: () => Promise.reject(new Error("down")) });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await store.refresh();
    expect(store.getSnapshot().known).toBe(false);
    expect(store.missing()).toBe(false);
  });

  it("asks again when the window gets the focus back", async () => {
    const answers = [{ held: false, file: null }, { held: true, file: null }];
    const tokenStatus = vi.fn(async () => answers.shift()!);
    const store = new DeviceTokenStore({ tokenStatus });
    // Only the store asks: each change it announces is awaited here, never asked for.
    let changed!: () => void;
    const nextChange = () => new Promise<void>((r) => (changed = r));
    let change = nextChange();
    store.subscribe(() => changed());
    await change;
    expect(store.missing()).toBe(true);
    change = nextChange();
    window.dispatchEvent(new Event("focus"));
    expect(tokenStatus).toHaveBeenCalledTimes(2);
    await change;
    expect(store.missing()).toBe(false);
  });
});
