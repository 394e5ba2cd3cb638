import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RecordingMirror, UpdateInfo, UpdateProgress, UpdateStatus } from "../../ipc";
import { setLocale, t } from "../../i18n/i18n";
import { CaptureLock } from "./captureLock";
import { formatPublished, formatSize } from "./format";
import { UpdateController, updateErrorText, type UpdatesFacade } from "./updateController";

const GATE_REFUSAL = "Cannot install while a capture is active or still being saved.";
const STATUS: UpdateStatus = { currentVersion: "1.8.3", canInstall: true };
const RELEASE: UpdateInfo = { available: true, version: "1.9.0", notes: "Fixes" };

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The core's update commands, answering at once unless a test holds them back. */
function fakeCore() {
  const calls: string[] = [];
  let progress: ((p: UpdateProgress) => void) | null = null;
  const api = {
    getStatus: vi.fn(async (): Promise<UpdateStatus> => {
      calls.push("getStatus");
      return STATUS;
    }),
    check: vi.fn(async (): Promise<UpdateInfo> => {
      calls.push("check");
      return RELEASE;
    }),
    install: vi.fn(async () => {
      calls.push("install");
      return null;
    }),
    setCaptureBusy: vi.fn(async (busy: boolean) => {
      calls.push(`setCaptureBusy(${busy})`);
      return null;
    }),
    subscribeProgress: vi.fn(async (handler: (p: UpdateProgress) => void): Promise<() => void> => {
      progress = handler;
      return () => {
        progress = null;
      };
    }),
  } satisfies UpdatesFacade;
  return { api, calls, emitProgress: (p: unknown) => progress?.(p as UpdateProgress) };
}

async function startedController(core = fakeCore()) {
  const controller = new UpdateController(core.api);
  controller.start();
  await settle();
  return controller;
}

beforeEach(() => setLocale("en"));
afterEach(() => setLocale("en"));

describe("updateErrorText", () => {
  it.each([
    [GATE_REFUSAL, "upd.err.recording"],
    ["Could not check for updates. Try again.", "upd.err.default"],
    ["Check for updates again before installing.", "upd.err.default"],
    ["Could not download or verify the update. No file was installed.", "upd.err.default"],
    ["Could not install the update.", "upd.err.default"],
    ["An update installation is in progress.", "upd.err.default"],
    ["Hay una GRABACIÓN en curso", "upd.err.recording"],
    ["device busy", "upd.err.recording"],
    [new Error("Network is unreachable"), "upd.err.network"],
    [{ message: "DNS lookup failed" }, "upd.err.network"],
    ["connect: timeout", "upd.err.network"],
    [42, "upd.err.default"],
  ])("%j → %s", (error, key) => {
    expect(updateErrorText(error)).toBe(t(key));
  });

  it("keeps the core's own words for the console, never for the panel", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const raw = "download http: 502 Bad Gateway from https://example.com/parlova-1.9.0.tar.zst";
    expect(updateErrorText(raw)).toBe("The update operation could not be completed. Try again.");
    expect(warn).toHaveBeenCalledWith("[updates]", raw);
    warn.mockRestore();
  });

  it("answers in the language current at the call", () => {
    setLocale("es");
    expect(updateErrorText(GATE_REFUSAL)).toBe(
      "No se puede instalar mientras hay una grabación activa o terminando de guardarse.",
    );
  });
});

describe("formats", () => {
  it.each([
    [0, "0 KB"],
    [512, "1 KB"],
    [1535, "1 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [15_938_355, "15.2 MB"],
  ])("%i bytes → %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    ["2024-03-05T10:00:00Z", "en", "Mar 5, 2024"],
    ["2024-03-05T10:00:00Z", "es", "5 mar 2024"],
    ["next Tuesday", "en", "next Tuesday"],
  ] as const)("publishedAt %s in %s → %s", (text, locale, shown) => {
    expect(formatPublished(text, locale)).toBe(shown);
  });
});

describe("UpdateController", () => {
  it("loads the status on start and shows the check's answer", async () => {
    const core = fakeCore();
    const controller = new UpdateController(core.api);
    expect(controller.state.phase).toBe("loading");
    controller.start();
    await settle();
    expect(controller.state).toMatchObject({ phase: "idle", status: STATUS });

    core.api.check.mockResolvedValueOnce({ available: false });
    await controller.checkForUpdates();
    expect(controller.state).toMatchObject({ phase: "current", release: { available: false }, operation: null });

    await controller.checkForUpdates();
    expect(controller.state).toMatchObject({ phase: "available", release: RELEASE, error: null });
  });

  it("shows a failed status or check as its own text", async () => {
    const core = fakeCore();
    core.api.getStatus.mockRejectedValueOnce("state poisoned");
    const controller = await startedController(core);
    expect(controller.state).toMatchObject({ phase: "error", error: t("upd.err.default") });

    await controller.refreshStatus();
    core.api.check.mockRejectedValueOnce("Could not check for updates. Try again.");
    await controller.checkForUpdates();
    expect(controller.state).toMatchObject({ phase: "error", release: null, error: t("upd.err.default"), operation: null });
  });

  const TOKEN_FILE = "/home/ana/.local/share/Parlova/device_token";
  // The core answers a moment later, as over the bridge.
  const later = <T,>(answer: () => Promise<T>) => new Promise<void>((resolve) => setTimeout(resolve, 0)).then(answer);
  it.each<[string, string | null | Error, string]>([
    ["en", TOKEN_FILE, "Checking for updates needs a device token on this computer: put it in /home/ana/.local/share/Parlova/device_token."],
    ["es", TOKEN_FILE, "Buscar actualizaciones necesita un token de dispositivo en este ordenador: ponlo en /home/ana/.local/share/Parlova/device_token."],
    ["en", null, "Checking for updates needs a device token on this computer: set PARLOVA_DEVICE_TOKEN before Parlova starts."],
    ["es", new Error("state poisoned"), "Buscar actualizaciones necesita un token de dispositivo en este ordenador: define PARLOVA_DEVICE_TOKEN antes de abrir Parlova."],
  ])("says in %s that a check needs the device token, and where it comes from (%s)", async (locale, where, said) => {
    setLocale(locale);
    const core = fakeCore();
    const controller = await startedController(core);
    core.api.check.mockImplementationOnce(() => later(() => Promise.reject("Checking for updates needs a device token.")));
    const api = core.api as typeof core.api & { tokenFile?: () => Promise<string | null> };
    api.tokenFile = vi.fn(() => later(async () => {
      if (where instanceof Error) throw where;
      return where;
    }));
    await controller.checkForUpdates();
    expect(controller.state).toMatchObject({ phase: "error", release: null, error: said, operation: null });
    expect(api.tokenFile).toHaveBeenCalledOnce();
    // Any other failure of the check keeps the panel's general text, and asks nothing more.
    core.api.check.mockRejectedValueOnce("Could not check for updates. Try again.");
    await controller.checkForUpdates();
    expect(controller.state.error).toBe(t("upd.err.default"));
    expect(api.tokenFile).toHaveBeenCalledOnce();
  });

  it("sends one check for two quick clicks, and none before a status is loaded", async () => {
    const core = fakeCore();
    const status = deferred<UpdateStatus>();
    core.api.getStatus.mockReturnValueOnce(status.promise);
    const controller = new UpdateController(core.api);
    controller.start();
    await controller.checkForUpdates();
    expect(core.api.check).not.toHaveBeenCalled();

    status.resolve(STATUS);
    await settle();
    const first = controller.checkForUpdates();
    const second = controller.checkForUpdates();
    await Promise.all([first, second]);
    expect(core.api.check).toHaveBeenCalledTimes(1);
  });

  it("keeps the status from before a reservation made while a check asks for it", async () => {
    const core = fakeCore();
    const controller = await startedController(core);
    const afterCheck = deferred<UpdateStatus>();
    core.api.getStatus.mockReturnValueOnce(afterCheck.promise);

    const checking = controller.checkForUpdates();
    await settle();
    await controller.setCaptureBusy(true);
    afterCheck.resolve({ currentVersion: "1.8.3", canInstall: false });
    await checking;

    expect(controller.state).toMatchObject({ phase: "available", release: RELEASE, status: STATUS, captureBusy: true });
  });

  it("follows progress only for an install asked for here", async () => {
    const core = fakeCore();
    const controller = await startedController(core);
    core.emitProgress({ phase: "downloading", downloaded: 10, total: 100 });
    expect(controller.state).toMatchObject({ phase: "idle", progress: null });

    await controller.checkForUpdates();
    core.api.install.mockReturnValueOnce(new Promise(() => {}));
    void controller.install();
    expect(controller.state).toMatchObject({ phase: "downloading", operation: "installing" });
    expect(controller.isInstalling).toBe(true);
    expect(controller.canStartCapture).toBe(false);

    core.emitProgress({ phase: "verifying", downloaded: 100, total: 100 });
    expect(controller.state).toMatchObject({ phase: "verifying", progress: { downloaded: 100 } });
    core.emitProgress({ phase: "exploding", downloaded: 1 });
    core.emitProgress("verifying");
    expect(controller.state.phase).toBe("verifying");
  });

  it.each([
    ["no release is available", { available: false }, STATUS, false],
    ["the gate says no", RELEASE, { ...STATUS, canInstall: false }, false],
    ["a capture is reserved", RELEASE, STATUS, true],
    ["this build cannot verify the release", { ...RELEASE, canVerify: false as const }, STATUS, false],
  ])("does not install when %s", async (_, release, status, reserve) => {
    const core = fakeCore();
    core.api.check.mockResolvedValueOnce(release);
    core.api.getStatus.mockResolvedValue(status);
    const controller = await startedController(core);
    await controller.checkForUpdates();
    if (reserve) await controller.setCaptureBusy(true);
    await controller.install();
    expect(core.api.install).not.toHaveBeenCalled();
  });

  it("lets a failed install be tried again", async () => {
    const core = fakeCore();
    const controller = await startedController(core);
    await controller.checkForUpdates();
    core.api.install.mockRejectedValueOnce(GATE_REFUSAL);
    await controller.install();
    expect(controller.state).toMatchObject({ phase: "error", error: t("upd.err.recording"), operation: null });
    expect(controller.isInstalling).toBe(false);
    expect(controller.canStartCapture).toBe(true);
  });

  it("refuses any reservation change while an install runs", async () => {
    const core = fakeCore();
    const controller = await startedController(core);
    await controller.checkForUpdates();
    core.api.install.mockReturnValueOnce(new Promise(() => {}));
    void controller.install();
    for (const busy of [true, false]) {
      await expect(controller.setCaptureBusy(busy)).rejects.toThrow("An update installation is in progress.");
    }
    expect(core.api.setCaptureBusy).not.toHaveBeenCalled();
  });

  it("keeps a reservation whose release the core refused", async () => {
    const core = fakeCore();
    const controller = await startedController(core);
    await controller.setCaptureBusy(true);
    expect(controller.canStartCapture).toBe(false);

    core.api.setCaptureBusy.mockRejectedValueOnce(GATE_REFUSAL);
    await expect(controller.setCaptureBusy(false)).rejects.toBe(GATE_REFUSAL);
    expect(controller.state.captureBusy).toBe(true);
    expect(controller.hasReservation).toBe(true);

    core.api.getStatus.mockClear();
    await controller.setCaptureBusy(false);
    expect(controller.state.captureBusy).toBe(false);
    expect(controller.canStartCapture).toBe(true);
    // The install button follows the end of the capture.
    expect(core.api.getStatus).toHaveBeenCalledTimes(1);
  });

  it("turns the install off when the availability cannot be read", async () => {
    const core = fakeCore();
    const controller = await startedController(core);
    await controller.checkForUpdates();
    core.api.getStatus.mockRejectedValueOnce("Network down");
    await controller.refreshInstallAvailability();
    expect(controller.state).toMatchObject({
      phase: "available",
      status: { canInstall: false },
      release: RELEASE,
      error: t("upd.err.network"),
    });
  });

  it("drops answers and progress that arrive after the main screen went away", async () => {
    const core = fakeCore();
    const status = deferred<UpdateStatus>();
    core.api.getStatus.mockReturnValueOnce(status.promise);
    const subscribed = deferred<() => void>();
    core.api.subscribeProgress.mockReturnValueOnce(subscribed.promise);
    const controller = new UpdateController(core.api);
    controller.start();
    controller.stop();

    const stopListening = vi.fn();
    subscribed.resolve(stopListening);
    status.resolve(STATUS);
    await settle();
    expect(stopListening).toHaveBeenCalledTimes(1);
    expect(controller.state).toMatchObject({ phase: "loading", status: null });
    expect(controller.canStartCapture).toBe(false);
  });
});

describe("CaptureLock", () => {
  // Failures are logged for the developer; the tests look at what the user is told.
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  async function setup(options: { recording?: boolean } = {}) {
    const core = fakeCore();
    const controller = await startedController(core);
    const notices: [string, string][] = [];
    const publish = vi.fn(async (state: RecordingMirror) => {
      core.calls.push(`publish(${state.isRecording ? "recording" : "idle"})`);
      return null;
    });
    const discard = vi.fn(async (sessionId: string) => {
      core.calls.push(`discard(${sessionId})`);
      return null;
    });
    const lock = new CaptureLock({
      controller,
      publish,
      discard,
      notify: (message, type) => notices.push([type, message]),
      isRecording: () => options.recording ?? false,
    });
    core.calls.length = 0;
    return { core, controller, lock, publish, discard, notices };
  }

  it("publishes the idle state before it clears the reservation", async () => {
    const { core, controller, lock } = await setup();
    await lock.reserve();
    await lock.release();
    expect(core.calls.filter((c) => !c.startsWith("getStatus"))).toEqual([
      "setCaptureBusy(true)",
      "publish(idle)",
      "setCaptureBusy(false)",
    ]);
    expect(controller.canStartCapture).toBe(true);
    expect(lock.isReserved).toBe(false);
  });

  it.each([
    ["the publication", "publish"],
    ["the core", "setCaptureBusy"],
  ] as const)("keeps the reservation when %s fails, and says so", async (_, failing) => {
    const { core, lock, publish } = await setup();
    await lock.reserve();
    if (failing === "publish") publish.mockRejectedValueOnce("mirror poisoned");
    else core.api.setCaptureBusy.mockRejectedValueOnce(GATE_REFUSAL);
    await expect(lock.release()).rejects.toBeDefined();
    expect(lock.getState()).toEqual({ captureReleasePending: true, captureAbortPending: false });
    expect(lock.isReserved).toBe(true);
  });

  it("starts a recording inside a reservation and gives it back when the start fails", async () => {
    const { core, lock, notices } = await setup();
    await expect(lock.startCapture(async () => "session-1")).resolves.toBe("session-1");
    expect(lock.isReserved).toBe(true);
    await lock.finishCapture(async () => {});
    expect(lock.isReserved).toBe(false);

    core.calls.length = 0;
    const started = await lock.startCapture(async () => {
      throw new Error("microphone denied");
    });
    expect(started).toBeUndefined();
    expect(core.calls.filter((c) => !c.startsWith("getStatus"))).toEqual([
      "setCaptureBusy(true)",
      "publish(idle)",
      "setCaptureBusy(false)",
    ]);
    expect(notices).toEqual([["error", t("app.toast.startFailed")]]);
  });

  it.each([
    ["an install runs", "installing", [["error", t("app.toast.reserveFailed")]]],
    ["a recording holds the reservation", "recording", []],
    ["a failed save the core still holds keeps the reservation", "saveFailed", [["error", t("app.toast.captureLockedAfterSave")]]],
    ["a failed release holds the reservation", "releaseFailed", [["error", t("app.toast.captureLocked")]]],
    ["the core refuses the reservation", "refused", [["error", t("app.toast.startFailed")]]],
  ] as const)("does not start when %s", async (_, situation, expected) => {
    const { core, controller, lock, notices } = await setup({ recording: situation === "recording" });
    if (situation === "installing") {
      await controller.checkForUpdates();
      core.api.install.mockReturnValueOnce(new Promise(() => {}));
      void controller.install();
    } else if (situation === "recording") {
      await lock.reserve();
    } else if (situation === "saveFailed") {
      await lock.startCapture(async () => "s1");
      core.api.setCaptureBusy.mockRejectedValueOnce(GATE_REFUSAL);
      await lock.finishCapture(() => Promise.reject(new Error("disk full")));
      notices.length = 0;
    } else if (situation === "releaseFailed") {
      await lock.reserve();
      core.api.setCaptureBusy.mockRejectedValueOnce(GATE_REFUSAL);
      await lock.release().catch(() => {});
    } else {
      core.api.setCaptureBusy.mockRejectedValueOnce(GATE_REFUSAL);
    }
    const begin = vi.fn(async () => "session");
    expect(await lock.startCapture(begin)).toBeUndefined();
    expect(begin).not.toHaveBeenCalled();
    expect(notices).toEqual(expected);
    if (situation === "refused") expect(lock.getState().captureReleasePending).toBe(true);
  });

  it.each([
    ["the core closed the session and gave its capture back", false, "app.toast.saveFailedReleased", false],
    ["the core still holds the session", true, "app.toast.saveFailed", true],
  ])("after a failed save where %s, says what it left", async (_, coreHolds, toast, locked) => {
    const { core, controller, lock, notices } = await setup();
    await lock.startCapture(async () => "s1");
    if (coreHolds) core.api.setCaptureBusy.mockRejectedValueOnce(GATE_REFUSAL);
    expect(await lock.finishCapture(() => Promise.reject(new Error("disk full")))).toBe(false);
    expect(notices).toEqual([["error", t(toast)]]);
    expect(lock.isReserved).toBe(locked);
    expect(controller.canStartCapture).toBe(!locked);
    expect(lock.getState()).toEqual({ captureReleasePending: false, captureAbortPending: false });
    const begin = vi.fn(async () => "s2");
    expect(await lock.startCapture(begin)).toBe(locked ? undefined : "s2");
  });

  it("tells the user when a saved recording's lock cannot be given back", async () => {
    const { core, lock, notices } = await setup();
    await lock.startCapture(async () => "s1");
    core.api.setCaptureBusy.mockRejectedValueOnce(GATE_REFUSAL);
    expect(await lock.finishCapture(async () => {})).toBe(true);
    expect(notices).toEqual([["error", t("app.toast.releaseFailedAfterSave")]]);
    expect(lock.getState().captureReleasePending).toBe(true);
  });

  it("retries a failed discard before releasing, once the user asks", async () => {
    const { core, lock, discard, notices } = await setup();
    await lock.startCapture(async () => "s1");
    discard.mockRejectedValueOnce("disk error");
    expect(await lock.cancelCapture("s1")).toBe(false);
    expect(notices).toEqual([["error", t("app.toast.cancelFailed")]]);
    expect(lock.getState()).toEqual({ captureReleasePending: true, captureAbortPending: true });

    core.calls.length = 0;
    notices.length = 0;
    await lock.retryRelease();
    expect(core.calls.filter((c) => !c.startsWith("getStatus"))).toEqual([
      "discard(s1)",
      "publish(idle)",
      "setCaptureBusy(false)",
    ]);
    expect(notices).toEqual([["success", t("app.toast.lockReleased")]]);
    expect(lock.getState()).toEqual({ captureReleasePending: false, captureAbortPending: false });
  });

  it("says the lock is still active when the retry fails", async () => {
    const { core, lock, notices } = await setup();
    await lock.reserve();
    core.api.setCaptureBusy.mockRejectedValue(GATE_REFUSAL);
    await lock.retryRelease();
    expect(notices).toEqual([["error", t("app.toast.lockStillActive")]]);
    expect(lock.isReserved).toBe(true);
  });

  it("does not retry while a recording runs", async () => {
    const { core, lock } = await setup({ recording: true });
    await lock.reserve();
    core.calls.length = 0;
    await lock.retryRelease();
    expect(core.calls).toEqual([]);
  });

  it("discards a cancelled recording and releases the capture", async () => {
    const { lock, notices, discard } = await setup();
    await lock.startCapture(async () => "s2");
    expect(await lock.cancelCapture("s2")).toBe(true);
    expect(discard).toHaveBeenCalledExactlyOnceWith("s2");
    expect(lock.isReserved).toBe(false);
    expect(notices).toEqual([]);
  });
});
