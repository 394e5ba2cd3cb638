import { describe, expect, it, vi } from "vitest";
import { WikiTrustStore, type WikiTrustEntry } from "./wikiTrust";

vi.mock("../ipc", () => ({ invoke: vi.fn(async () => null), listen: vi.fn(async () => () => {}) }));

const entry = (launcher: string, extra: Partial<WikiTrustEntry> = {}): WikiTrustEntry => ({
  linkedFolder: `${launcher}/wiki/sales`,
  projectFolder: launcher,
  launcher: `${launcher}/scripts/morvane/launch-plugin.mjs`,
  command: `node ${launcher}/scripts/morvane/launch-plugin.mjs mcp/server.js`,
  fingerprint: "ab".repeat(32),
  shortFingerprint: "abab abab abab abab",
  trusted: false,
  ...extra,
});

describe("WikiTrustStore", () => {
  it("asks only for servers that wait, once per server", async () => {
    const status = vi.fn(async () => [entry("/p"), entry("/p", { linkedFolder: "/p/wiki/ops" }), entry("/q", { trusted: true })]);
    const store = new WikiTrustStore({ status, trust: vi.fn() });
    await store.ask("w1");
    expect(store.getSnapshot().request?.entries.map((e) => e.linkedFolder)).toEqual(["/p/wiki/sales"]);
    expect(store.getSnapshot().waiting.w1).toHaveLength(1);

    status.mockResolvedValueOnce([entry("/q", { trusted: true })]);
    store.dismiss();
    await store.ask("w2");
    expect(store.getSnapshot().request).toBeNull();
    expect(store.getSnapshot().waiting.w2 ?? []).toEqual([]);
  });

  it("trusts what it showed; a project that changed meanwhile is shown again with the reason", async () => {
    let current = entry("/p");
    const status = vi.fn(async () => [current]);
    const trust = vi.fn(async (_folder: string, fingerprint: string) => {
      if (fingerprint !== current.fingerprint) throw new Error("The Morvane project changed since it was shown");
      current = { ...current, trusted: true };
    });
    const store = new WikiTrustStore({ status, trust });
    await store.ask("w1");
    current = entry("/p", { fingerprint: "cd".repeat(32), shortFingerprint: "cdcd cdcd cdcd cdcd" });
    await store.trustShown();
    const request = store.getSnapshot().request;
    expect(request?.error).toBe("The Morvane project changed since it was shown");
    expect(request?.entries[0]?.shortFingerprint).toBe("cdcd cdcd cdcd cdcd");

    await store.trustShown();
    expect(trust).toHaveBeenLastCalledWith("/p/wiki/sales", "cd".repeat(32));
    expect(store.getSnapshot().request).toBeNull();
    expect(store.getSnapshot().waiting.w1 ?? []).toEqual([]);
  });

  it("keeps the last answer when the check fails", async () => {
    const status = vi.fn(async () => [entry("/p")]);
    const store = new WikiTrustStore({ status, trust: vi.fn() });
    await store.check("w1");
    status.mockRejectedValueOnce(new Error("db poisoned"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await store.check("w1")).toHaveLength(1);
    warn.mockRestore();
  });
});
