import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { t } from "../i18n/i18n";
import type { NewLogEntry } from "../library/transcriptionLog";
import { CloudCreditsState } from "./credits";
import { DeviceTokenStore } from "./deviceToken";
import type { EffectiveTranscription } from "./dispatch";
import type { LiveDeps } from "./liveSocket";
import { useLiveTranscription, type LiveHandle } from "./useLiveTranscription";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const effective = (provider: EffectiveTranscription["provider"]): EffectiveTranscription => ({
  provider,
  language: "en",
  model: "nova-3",
  apiKey: "",
  effectiveKey: "",
  autoTranscribe: false,
  merged: {},
});

function deps(over: Partial<LiveDeps> = {}): LiveDeps {
  return {
    WebSocket: class {} as unknown as typeof WebSocket,
    endpoints: vi.fn(async () => ({ cloud: "wss://cloud.test/v1/stt/stream", deepgram: "wss://dg.test/v1/listen" })),
    getDeviceToken: vi.fn(async () => "t"),
    preflightStream: vi.fn(async () => null),
    getCredits: vi.fn(async () => ({ balance_mc: 1, cloud_paused: false })),
    localStatus: vi.fn(async () => ({ engineAvailable: true, activeModel: null }) as never),
    transcribeWindow: vi.fn(async () => []),
    setInterval: () => 0,
    clearInterval: () => {},
    setTimeout: () => 0,
    ...over,
  };
}

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});

async function mount(provider: EffectiveTranscription["provider"], token: DeviceTokenStore, live: LiveDeps) {
  const log: NewLogEntry[] = [];
  const notify = vi.fn();
  let handle!: LiveHandle;
  function Harness() {
    handle = useLiveTranscription({ effective: effective(provider), log: (e) => log.push(e), notify, credits: new CloudCreditsState(() => new Promise(() => {})), token, deps: live });
    return null;
  }
  const host = document.createElement("div");
  const root = createRoot(host);
  await act(async () => root.render(<Harness />));
  unmount = () => act(() => root.unmount());
  return { handle: () => handle, log, notify };
}

describe("live text for the main screen", () => {
  it("does not ask the cloud without a device token, and says why once, in the log", async () => {
    const token = new DeviceTokenStore({ tokenStatus: async () => ({ held: false, file: "/cfg/device_token" }) });
    await token.refresh();
    const live = deps();
    const m = await mount("cloud", token, live);
    await act(async () => m.handle().live.attach(() => {}));
    expect(live.getDeviceToken).not.toHaveBeenCalled();
    expect(m.notify).not.toHaveBeenCalled();
    expect(m.log.map((e) => e.message)).toEqual([t("cloud.token.log")]);
    expect(m.handle().failure()).toEqual({ service: "Parlova Cloud", reason: t("cloud.token.missing", { file: "/cfg/device_token" }) });
  });

  it("asks again for the device token when the cloud refuses this device, and says once that none is held", async () => {
    // The core answers a tick after each question, as over the bridge: at first a token is
    // held, then it has been taken away.
    const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
    let held = true;
    const asked = vi.fn(async () => {
      await tick();
      return { held, file: "/cfg/device_token" };
    });
    const token = new DeviceTokenStore({ tokenStatus: asked });
    await token.refresh();
    held = false;
    const seen = vi.fn();
    token.subscribe(seen);
    const live = deps({
      getDeviceToken: vi.fn(async () => {
        await tick();
        throw { kind: "Unauthorized" };
      }),
    });
    const m = await mount("cloud", token, live);
    await act(async () => m.handle().live.attach(() => {}));
    expect(live.getDeviceToken).toHaveBeenCalledTimes(1);
    await act(async () => {
      for (let i = 0; i < 5; i++) await tick();
    });
    expect(asked).toHaveBeenCalledTimes(2);
    expect(token.missing()).toBe(true);
    expect(seen).toHaveBeenCalled();
    const missing = t("cloud.token.missing", { file: "/cfg/device_token" });
    expect(m.handle().failure()).toEqual({ service: "Parlova Cloud", reason: missing });
    // The dock says it from now on; no toast says it a second time.
    expect(m.notify).not.toHaveBeenCalled();
    expect(m.log.filter((e) => e.level === "error").map((e) => e.message)).toEqual([t("cloud.token.log")]);
  });

  it("names a local failure as local, without the cloud's model", async () => {
    const token = new DeviceTokenStore({ tokenStatus: async () => ({ held: true, file: null }) });
    const m = await mount("local", token, deps());
    await act(async () => m.handle().live.attach(() => {}));
    await act(async () => {});
    expect(m.notify).toHaveBeenCalledWith(t("live.toast.errorLocal"), "error");
    const failed = m.log.find((e) => e.level === "error");
    expect(failed?.details).toContain(t("live.log.failedDetails", { service: t("live.service.local") }));
    expect(m.log.every((e) => e.model !== "nova-3" && !/Deepgram|nova/i.test(`${e.message} ${e.details ?? ""}`))).toBe(true);
    expect(m.handle().failure()?.service).toBe(t("live.service.local"));
  });
});
