import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import { listen } from "../ipc/events";
import { invoke } from "../ipc/invoke";
import type { CaptureLock } from "../shell/updates/captureLock";
import { AUDIO_ONLY, type FlowScreen } from "./recordingFlows";
import { IDLE_RECORDING, type RecordingState } from "./recorder";
import { useRecordingSession, type CaptureBorrower, type RecordingSession, type RecordingSessionOptions } from "./useRecordingSession";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => []) }));
vi.mock("../ipc/events", () => ({ listen: vi.fn(async () => () => {}), emit: vi.fn() }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => {
  setLocale("en");
  vi.mocked(invoke).mockClear();
  vi.mocked(listen).mockClear();
});

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});

const screen = (): FlowScreen => ({
  beginSession: vi.fn(),
  endSession: vi.fn(),
  showSaved: vi.fn(),
  replaceRecording: vi.fn(),
  offerSummary: vi.fn(),
  suggestFolder: vi.fn(),
  showWaiting: vi.fn(),
});

function options(state: Partial<RecordingState>, over: Partial<RecordingSessionOptions> = {}): RecordingSessionOptions {
  return {
    capture: {
      recorder: {},
      recordingState: { ...IDLE_RECORDING, ...state },
      analyserRef: { current: null },
    } as unknown as RecordingSessionOptions["capture"],
    lock: {
      publishRecordingState: vi.fn(async () => {}),
      release: vi.fn(async () => {}),
    } as unknown as CaptureLock,
    live: AUDIO_ONLY,
    screen: screen(),
    settings: {},
    recordFolderId: null,
    notify: vi.fn(),
    reloadRecordings: vi.fn(async () => {}),
    recordingsSettled: vi.fn(),
    ...over,
  };
}

/** Mounts the session; `lend` plays the borrower's part, lending on every render as it does. */
async function mount(first: RecordingSessionOptions, lend: () => CaptureBorrower | null = () => null) {
  let session!: RecordingSession;
  function Harness({ o }: { o: RecordingSessionOptions }) {
    session = useRecordingSession(o);
    session.lendCapture(lend());
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () => root.render(<Harness o={first} />));
  unmount = () => act(() => root.unmount());
  return {
    session: () => session,
    rerender: (o: RecordingSessionOptions) => act(async () => root.render(<Harness o={o} />)),
  };
}

describe("the main window's recording session", () => {
  it.each([
    { name: "saves what was recorded when every source is lost", holds: false, stopsFlow: 1, stopsBorrower: 0 },
    { name: "ends the test call instead, while it holds the capture", holds: true, stopsFlow: 0, stopsBorrower: 1 },
  ])("$name", async ({ holds, stopsFlow, stopsBorrower }) => {
    const borrower = { holds, stop: vi.fn() };
    const first = options({ isRecording: true, audioMode: "microphone" });
    const m = await mount(first, () => borrower);
    const stop = vi.spyOn(m.session().flows, "stopRecordingFlow").mockResolvedValue(true);

    await m.rerender({ ...first, capture: { ...first.capture, recordingState: { ...first.capture.recordingState, audioMode: "none" } } });

    expect(stop).toHaveBeenCalledTimes(stopsFlow);
    expect(borrower.stop).toHaveBeenCalledTimes(stopsBorrower);
  });

  it("lets no toggle, from the page or the global shortcut, save a capture the test call holds: it ends the test", async () => {
    let holds = true;
    const stopTest = vi.fn();
    const m = await mount(options({}), () => ({ holds, stop: stopTest }));
    const toggle = vi.spyOn(m.session().flows, "toggle").mockResolvedValue();
    const shortcut = vi.mocked(listen).mock.calls.find((c) => c[0] === "global-record-toggle")?.[1];
    expect(shortcut).toBeDefined();

    m.session().toggleRecording();
    shortcut?.(undefined as never);
    expect(toggle).not.toHaveBeenCalled();
    expect(stopTest).toHaveBeenCalledTimes(2);

    holds = false;
    await m.rerender(options({}));
    m.session().toggleRecording();
    expect(toggle).toHaveBeenCalledTimes(1);
    expect(stopTest).toHaveBeenCalledTimes(2);
  });

  it.each([
    { name: "a recording that runs is stopped, saved and said to be saved", recording: true, saved: true, stops: 1, said: true },
    { name: "a recording whose save failed is not said to be saved", recording: true, saved: false, stops: 1, said: false },
    { name: "with nothing recording, nothing is stopped", recording: false, saved: false, stops: 0, said: false },
  ])("when the sound server goes away, $name", async ({ recording, saved, stops, said }) => {
    const soundServerChanged = vi.fn();
    const o = options({ isRecording: recording, audioMode: "microphone" });
    o.capture = { ...o.capture, recorder: { state: { ...IDLE_RECORDING, isRecording: recording }, soundServerChanged } } as unknown as RecordingSessionOptions["capture"];
    const m = await mount(o);
    const stop = vi.spyOn(m.session().flows, "stopRecordingFlow").mockResolvedValue(saved);
    const changed = vi.mocked(listen).mock.calls.find((c) => c[0] === "sound-server")?.[1];
    expect(changed).toBeDefined();

    await act(async () => changed?.({ event: "sound-server", payload: { present: false } } as never));

    expect(soundServerChanged).toHaveBeenCalledExactlyOnceWith(false);
    expect(stop).toHaveBeenCalledTimes(stops);
    expect(vi.mocked(o.notify).mock.calls.some(([message]) => message === t("rec.soundGoneSaved"))).toBe(said);
  });

  it("saves the sessions a reload left open, gives the capture back, then lists the library", async () => {
    vi.mocked(invoke).mockImplementation((async (command: string) => (command === "finalize_open_sessions" ? ["s1"] : null)) as typeof invoke);
    const order: string[] = [];
    const o = options(
      {},
      {
        reloadRecordings: vi.fn(async () => void order.push("reload")),
        recordingsSettled: vi.fn(() => void order.push("settled")),
      },
    );
    vi.mocked(o.lock.release).mockImplementation(async () => void order.push("release"));
    await mount(o);
    await act(async () => {});

    expect(o.notify).toHaveBeenCalledWith(t("lib.savedAfterReload"), "info");
    expect(order).toEqual(["release", "reload", "settled"]);
  });

  it("still lists the library when the open sessions could not be saved, without a word to the user", async () => {
    vi.mocked(invoke).mockImplementation((async (command: string) => {
      if (command === "finalize_open_sessions") throw new Error("disk full");
      return null;
    }) as typeof invoke);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const o = options({});
    await mount(o);
    await act(async () => {});
    expect(o.notify).not.toHaveBeenCalled();
    expect(o.lock.release).not.toHaveBeenCalled();
    expect(o.reloadRecordings).toHaveBeenCalledTimes(1);
    expect(o.recordingsSettled).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalled();
  });
});
