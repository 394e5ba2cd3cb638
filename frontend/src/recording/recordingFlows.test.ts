import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Recording, RecordingMirror, UpdateStatus } from "../ipc";
import { setLocale, t } from "../i18n/i18n";
import { DEFAULT_SETTINGS, type Settings } from "../library/settingsStore";
import { CaptureLock } from "../shell/updates/captureLock";
import { UpdateController } from "../shell/updates/updateController";
import { IDLE_RECORDING, type RecordingState } from "./recorder";
import { AUDIO_ONLY, RecordingFlows, sessionTitle, type LiveTranscription } from "./recordingFlows";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const STATUS: UpdateStatus = { currentVersion: "1.8.3", canInstall: true };

const saved = (id: string): Recording => ({
  id,
  title: "grabacion-x",
  date: "2025-03-04T09:15:30.123+00:00",
  duration: 12,
  filePath: `/r/${id}.wav`,
  size: 1_152_044,
});

/** The flows with the real capture lock over a fake core that logs what it is asked. */
async function setup(
  options: { settings?: Settings; live?: LiveTranscription; folder?: string | null; ready?: () => Promise<void> } = {},
) {
  const calls: string[] = [];
  const notices: [string, string][] = [];
  const failures: string[] = [];
  const controller = new UpdateController({
    getStatus: async () => STATUS,
    check: async () => ({ available: false }),
    install: async () => null,
    setCaptureBusy: vi.fn(async (busy: boolean) => {
      calls.push(`busy(${busy})`);
      return null;
    }),
    subscribeProgress: async () => () => {},
  });
  controller.start();
  await settle();

  let state: RecordingState = IDLE_RECORDING;
  const recorder = {
    get state() {
      return state;
    },
    startRecording: vi.fn(async () => {
      calls.push("startRecording");
      state = { ...state, isRecording: true, audioMode: "both" };
    }),
    stopRecording: vi.fn(async () => {
      calls.push("stopRecording");
      const was = state.isRecording;
      state = IDLE_RECORDING;
      return was ? { sessionId: "s1", duration: 12.5 } : null;
    }),
    setPcmTap: vi.fn(),
  };
  const api = {
    finalizeRecording: vi.fn(async (id: string, duration: number, title: string, folderId: string | null) => {
      calls.push(`finalize(${id}, ${duration}, ${folderId})`);
      void title;
      return saved(id);
    }),
    abortRecording: vi.fn(async (id: string) => {
      calls.push(`abort(${id})`);
      return null;
    }),
    updateRecordingTranscription: vi.fn(async (id: string, transcription: string) => ({ ...saved(id), transcription })),
    updateRecordingUtterances: vi.fn(async (id: string, utterances: Recording["utterances"]) => ({ ...saved(id), utterances })),
    suggestTitleFromTranscript: vi.fn(async (): Promise<string | null> => "Budget review"),
    renameRecording: vi.fn(async (id: string, newTitle: string) => ({ ...saved(id), title: newTitle })),
    sendRecordingWebhook: vi.fn(async (id: string): Promise<unknown> => {
      calls.push(`webhook(${id})`);
      return { sent: true };
    }),
  };
  const lock = new CaptureLock({
    controller,
    publish: async (mirror: RecordingMirror) => {
      calls.push(`publish(${mirror.isRecording ? "recording" : "idle"})`);
      return null;
    },
    discard: (id) => api.abortRecording(id),
    notify: (message, type) => notices.push([type, message]),
    isRecording: () => state.isRecording,
  });
  const screen = {
    beginSession: vi.fn(),
    endSession: vi.fn(),
    showSaved: vi.fn(),
    replaceRecording: vi.fn(),
    offerSummary: vi.fn(),
    suggestFolder: vi.fn(),
    showWaiting: vi.fn(),
  };
  const flows = new RecordingFlows({
    recorder,
    lock,
    api,
    live: options.live ?? AUDIO_ONLY,
    screen,
    settings: () => options.settings ?? DEFAULT_SETTINGS,
    recordFolderId: () => options.folder ?? null,
    notify: (message, type) => notices.push([type, message]),
    now: () => new Date("2025-03-04T09:15:30.123Z"),
    ready: options.ready,
    startFailed: (reason) => failures.push(reason),
  });
  const setRecorderState = (next: RecordingState) => (state = next);
  return { flows, recorder, api, lock, controller, screen, calls, notices, failures, setRecorderState };
}

beforeEach(() => {
  setLocale("en");
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("recording flows", () => {
  it("titles a session without a colon or a dot", () => {
    expect(sessionTitle(new Date("2025-03-04T09:15:30.123Z"))).toBe("grabacion-2025-03-04T09-15-30-123Z");
  });

  it("waits for sessions left by an earlier page to be saved before it reserves the capture", async () => {
    let release!: () => void;
    const saving = new Promise<void>((resolve) => (release = resolve));
    const { flows, calls } = await setup({ ready: () => saving });
    const started = flows.startRecordingFlow();
    await settle();
    expect(calls).toEqual([]);
    release();
    expect(await started).toBe(true);
    expect(calls).toEqual(["busy(true)", "startRecording"]);
  });

  it("reserves the capture, records, saves into the chosen folder and gives the capture back after publishing idle", async () => {
    const { flows, api, screen, calls, notices, controller } = await setup({ folder: "f1" });
    expect(await flows.startRecordingFlow()).toBe(true);
    expect(screen.beginSession).toHaveBeenCalledOnce();
    await flows.stopRecordingFlow();

    expect(calls).toEqual([
      "busy(true)",
      "startRecording",
      "stopRecording",
      "finalize(s1, 12.5, f1)",
      "publish(idle)",
      "busy(false)",
    ]);
    expect(api.finalizeRecording.mock.calls[0]![2]).toBe("grabacion-2025-03-04T09-15-30-123Z");
    expect(screen.showSaved).toHaveBeenCalledExactlyOnceWith(saved("s1"));
    expect(screen.offerSummary).toHaveBeenCalledOnce();
    expect(screen.endSession).toHaveBeenCalledOnce();
    expect(notices).toEqual([
      ["success", t("app.toast.recStarted")],
      ["success", t("app.toast.recSaved")],
    ]);
    expect(controller.canStartCapture).toBe(true);
  });

  it("discards on stop when saving is switched off", async () => {
    const settings = { ...DEFAULT_SETTINGS, recording: { saveRecording: false } };
    const { flows, api, screen, calls, notices } = await setup({ settings });
    await flows.startRecordingFlow();
    await flows.stopRecordingFlow();
    expect(api.finalizeRecording).not.toHaveBeenCalled();
    expect(calls.slice(-3)).toEqual(["abort(s1)", "publish(idle)", "busy(false)"]);
    expect(screen.showSaved).not.toHaveBeenCalled();
    expect(notices.at(-1)).toEqual(["info", t("app.toast.recDiscarded")]);
  });

  it("gives the capture back when the recording cannot start", async () => {
    const { flows, recorder, calls, notices, controller } = await setup();
    recorder.startRecording.mockRejectedValueOnce(new Error(t("ar.startFailed", { error: t("ar.noAccess") })));
    expect(await flows.startRecordingFlow()).toBe(false);
    expect(calls).toEqual(["busy(true)", "publish(idle)", "busy(false)"]);
    expect(notices).toEqual([["error", t("app.toast.startFailed")]]);
    expect(controller.canStartCapture).toBe(true);
  });

  it("tells whoever asked for a start that came to nothing why, in the recorder's words", async () => {
    const { flows, recorder, failures } = await setup();
    const why = t("ar.startFailed", { error: t("ar.micNoAnswer") });
    recorder.startRecording.mockRejectedValueOnce(new Error(why));
    expect(await flows.startRecordingFlow()).toBe(false);
    expect(failures).toEqual([why]);
    expect(await flows.startRecordingFlow()).toBe(true);
    expect(failures).toEqual([why]);
  });

  it("after a failed save the core closed, gives the capture back and says where the audio is", async () => {
    const { flows, api, recorder, calls, notices } = await setup();
    await flows.startRecordingFlow();
    api.finalizeRecording.mockRejectedValueOnce("database is locked");
    await flows.stopRecordingFlow();
    expect(calls.slice(-2)).toEqual(["publish(idle)", "busy(false)"]);
    expect(notices.at(-1)).toEqual(["error", t("app.toast.saveFailedReleased")]);

    notices.length = 0;
    expect(await flows.startRecordingFlow()).toBe(true);
    expect(recorder.startRecording).toHaveBeenCalledTimes(2);
    expect(notices).toEqual([["success", t("app.toast.recStarted")]]);
  });

  it.each([
    [
      "en",
      "The disk is full, so the recording is not in your library yet. Its audio is safe: free some space and it will be added with its name and project.",
    ],
    [
      "es",
      "El disco está lleno y la grabación aún no está en tu biblioteca. Su audio está a salvo: libera espacio y se añadirá con su nombre y su proyecto.",
    ],
  ])("says in plain words (%s) that a recording the disk had no room for is safe, shows it waiting and frees the capture", async (locale, words) => {
    await setLocale(locale as "en" | "es");
    const { flows, api, screen, calls, notices, controller } = await setup({ folder: "f1" });
    await flows.startRecordingFlow();
    api.finalizeRecording.mockImplementationOnce(async (id: string, duration: number, _title: string, folderId: string | null) => {
      calls.push(`finalize(${id}, ${duration}, ${folderId})`);
      throw "recording-kept:no-space";
    });
    await flows.stopRecordingFlow();
    expect(calls.slice(-4)).toEqual(["stopRecording", "finalize(s1, 12.5, f1)", "publish(idle)", "busy(false)"]);
    expect(screen.showWaiting).toHaveBeenCalledOnce();
    expect(screen.endSession).toHaveBeenCalledOnce();
    expect(screen.showSaved).not.toHaveBeenCalled();
    expect(screen.offerSummary).not.toHaveBeenCalled();
    expect(notices.at(-1)).toEqual(["warning", words]);
    expect(controller.canStartCapture).toBe(true);
    expect(await flows.startRecordingFlow()).toBe(true);
  });

  it("cancels by discarding the session; a failed discard is retried from Settings", async () => {
    const { flows, api, lock, calls, notices, screen } = await setup();
    await flows.startRecordingFlow();
    await flows.cancelRecordingFlow();
    expect(calls.slice(-4)).toEqual(["stopRecording", "abort(s1)", "publish(idle)", "busy(false)"]);
    expect(notices.at(-1)).toEqual(["info", t("app.toast.recCancelled")]);
    expect(screen.endSession).toHaveBeenCalledOnce();

    await flows.startRecordingFlow();
    api.abortRecording.mockRejectedValueOnce("disk error");
    notices.length = 0;
    await flows.cancelRecordingFlow(true);
    expect(notices).toEqual([["error", t("app.toast.cancelFailed")]]);
    expect(lock.getState()).toEqual({ captureReleasePending: true, captureAbortPending: true });

    notices.length = 0;
    await flows.startRecordingFlow();
    expect(notices).toEqual([["error", t("app.toast.captureLocked")]]);

    calls.length = 0;
    notices.length = 0;
    await flows.releaseStuckLock();
    expect(calls).toEqual(["abort(s1)", "publish(idle)", "busy(false)"]);
    expect(notices).toEqual([["success", t("app.toast.lockReleased")]]);
    expect(await flows.startRecordingFlow()).toBe(true);
  });

  it("saves at once a recording that lost every source while starting", async () => {
    const { flows, recorder, api, setRecorderState } = await setup();
    recorder.startRecording.mockImplementationOnce(async () => {
      setRecorderState({ ...IDLE_RECORDING, isRecording: true, audioMode: "none" });
    });
    expect(await flows.startRecordingFlow()).toBe(true);
    await settle();
    expect(api.finalizeRecording).toHaveBeenCalledOnce();
  });

  it("starts one recording for two quick presses, and the next press stops it", async () => {
    const { flows, recorder } = await setup();
    await Promise.all([flows.toggle(), flows.toggle()]);
    expect(recorder.startRecording).toHaveBeenCalledOnce();
    await flows.toggle();
    expect(recorder.stopRecording).toHaveBeenCalledOnce();
  });

  it("ignores a second stop while the first is saving", async () => {
    const { flows, api } = await setup();
    await flows.startRecordingFlow();
    await Promise.all([flows.stopRecordingFlow(), flows.stopRecordingFlow(), flows.cancelRecordingFlow()]);
    expect(api.finalizeRecording).toHaveBeenCalledOnce();
    expect(api.abortRecording).not.toHaveBeenCalled();
  });

  it.each([
    ["a usable title", "Budget review", "Budget review"],
    ["a title too short", "Hi", null],
    ["no title", null, null],
  ])("stores the live transcript and renames with %s", async (_, suggestion, renamed) => {
    const live: LiveTranscription = {
      ...AUDIO_ONLY,
      finalTranscript: () => "We agreed on the budget.",
      utterances: () => [{ speaker: 0, start: 0, end: 2, text: "We agreed on the budget." }],
    };
    const { flows, api, screen } = await setup({ live });
    api.suggestTitleFromTranscript.mockResolvedValueOnce(suggestion);
    await flows.startRecordingFlow();
    await flows.stopRecordingFlow();
    await settle();
    expect(screen.showSaved.mock.calls[0]![0]).toMatchObject({ transcription: "We agreed on the budget.", utterances: [{ speaker: 0 }] });
    expect(api.updateRecordingTranscription).toHaveBeenCalledExactlyOnceWith("s1", "We agreed on the budget.");
    expect(screen.suggestFolder).toHaveBeenCalledOnce();
    // Settings that never had a provider chosen use the maker's cloud, so the cloud is asked.
    expect(api.suggestTitleFromTranscript).toHaveBeenCalledExactlyOnceWith("We agreed on the budget.", "qwen2.5:3b-instruct-q4_K_M", true);
    if (renamed) expect(api.renameRecording).toHaveBeenCalledExactlyOnceWith("s1", renamed);
    else expect(api.renameRecording).not.toHaveBeenCalled();
  });

  it.each([
    ["no project chosen", null],
    ["the project chosen to record into", "f9"],
  ])("tells the folder assistant about a transcribed recording saved with %s", async (_, folder) => {
    const live: LiveTranscription = { ...AUDIO_ONLY, finalTranscript: () => "We agreed on the budget." };
    const { flows, screen } = await setup({ live, folder });
    await flows.startRecordingFlow();
    await flows.stopRecordingFlow();
    await settle();
    expect(screen.suggestFolder).toHaveBeenCalledOnce();
    expect(screen.suggestFolder.mock.calls[0]![0]).toMatchObject({ id: "s1", transcription: "We agreed on the budget." });
    expect(screen.suggestFolder.mock.calls[0]![1]).toBe(folder);
  });

  it("stores the last words that come in after the save, and a later recording's text never", async () => {
    let text = "We agreed";
    let lastWords!: () => void;
    const live: LiveTranscription = {
      ...AUDIO_ONLY,
      attach: () => {
        text = "";
      },
      detach: () => new Promise<void>((resolve) => (lastWords = resolve)),
      finalTranscript: () => text,
    };
    const { flows, api, screen } = await setup({ live });
    await flows.startRecordingFlow();
    text = "We agreed";
    await flows.stopRecordingFlow();
    await settle();
    expect(screen.showSaved.mock.calls[0]![0]).toMatchObject({ transcription: "We agreed" });
    expect(api.updateRecordingTranscription).not.toHaveBeenCalled();
    text = "We agreed on the budget.";
    lastWords();
    await settle();
    expect(api.updateRecordingTranscription).toHaveBeenCalledExactlyOnceWith("s1", "We agreed on the budget.");

    // The next recording starts before the last words of this one are in: what was there at
    // the save is stored, not the new recording's text.
    api.updateRecordingTranscription.mockClear();
    await flows.startRecordingFlow();
    text = "First part";
    await flows.stopRecordingFlow();
    await flows.startRecordingFlow();
    text = "Another meeting";
    lastWords();
    await settle();
    expect(api.updateRecordingTranscription).toHaveBeenCalledExactlyOnceWith("s1", "First part");
  });

  it("sends the stored final text to the webhook after the save; a failure is told once and the recording stays", async () => {
    const live: LiveTranscription = { ...AUDIO_ONLY, finalTranscript: () => "We agreed." };
    const settings = { ...DEFAULT_SETTINGS, recording: { saveRecording: true, webhookEnabled: true, webhookUrl: "https://hooks.example/t" } };
    const { flows, api, calls, notices } = await setup({ live, settings });
    await flows.startRecordingFlow();
    await flows.stopRecordingFlow();
    await settle();
    await settle();
    expect(calls.indexOf("webhook(s1)")).toBeGreaterThan(calls.findIndex((c) => c.startsWith("finalize")));
    expect(api.updateRecordingTranscription.mock.invocationCallOrder[0]).toBeLessThan(api.sendRecordingWebhook.mock.invocationCallOrder[0]!);

    api.sendRecordingWebhook.mockRejectedValueOnce(new Error("the server answered HTTP 500"));
    await flows.startRecordingFlow();
    await flows.stopRecordingFlow();
    await settle();
    await settle();
    const told = notices.filter(([, m]) => m.includes("webhook"));
    expect(told).toEqual([["warning", "The transcript could not be sent to the webhook: the server answered HTTP 500"]]);
    expect(notices.filter(([, m]) => m === t("app.toast.recSaved"))).toHaveLength(2);
  });

  it("sends nothing when the webhook is off or has no address", async () => {
    for (const recording of [{ webhookEnabled: false, webhookUrl: "https://x" }, { webhookEnabled: true, webhookUrl: " " }]) {
      const { flows, api } = await setup({ settings: { ...DEFAULT_SETTINGS, recording } });
      await flows.startRecordingFlow();
      await flows.stopRecordingFlow();
      await settle();
      expect(api.sendRecordingWebhook).not.toHaveBeenCalled();
    }
  });

  it("asks for no title and stores nothing more without a live transcript", async () => {
    const { flows, api } = await setup();
    await flows.startRecordingFlow();
    await flows.stopRecordingFlow();
    await settle();
    expect(api.updateRecordingTranscription).not.toHaveBeenCalled();
    expect(api.updateRecordingUtterances).not.toHaveBeenCalled();
    expect(api.suggestTitleFromTranscript).not.toHaveBeenCalled();
  });
});
