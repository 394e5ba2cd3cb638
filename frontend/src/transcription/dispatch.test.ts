import { describe, expect, it, vi } from "vitest";
import type { Recording } from "../ipc";
import { normalizeCloudError, cloudErrorMessage, PartialTranscriptError } from "./cloudErrors";
import { effectiveTranscription, readTranscriptionFailure, transcribeAudio, type DispatchApi } from "./dispatch";
import { deviceToken } from "./deviceToken";
import { runTranscribeAction, type TranscribeActionDeps } from "./transcribeAction";

describe("the transcription choice", () => {
  it.each([
    [{}, undefined, "cloud"],
    [{}, { provider: "own" }, "own"],
    [{ provider: "own" }, { provider: "local" }, "local"],
    [{}, { provider: "deepgram" }, "cloud"],
  ])("%j under %j gives %s", (file, app, provider) => {
    expect(effectiveTranscription(file, app, "").provider).toBe(provider);
  });

  it("takes language and model with their defaults and the key from the settings, else the core's", () => {
    const e = effectiveTranscription({ language: "es", apiKey: "file" }, { selectedModel: "nova-2" }, " fallback ");
    expect([e.language, e.model, e.effectiveKey]).toEqual(["es", "nova-2", "file"]);
    expect(effectiveTranscription({}, {}, "").language).toBe("en");
    expect(effectiveTranscription({}, {}, "").model).toBe("nova-3");
    // A blank key in the settings is no key: the core's key still serves live text.
    expect(effectiveTranscription({}, { apiKey: "   " }, " fb ").effectiveKey).toBe("fb");
    expect(effectiveTranscription({}, { apiKey: null }, "fb").effectiveKey).toBe("fb");
  });
});

describe("file dispatch", () => {
  const api = (): DispatchApi => ({
    transcribeCloud: vi.fn(async () => "cloud text"),
    transcribeLocal: vi.fn(async () => "local text"),
    transcribeOwn: vi.fn(async () => "own text"),
    getDeepgramApiKey: vi.fn(async () => "core-key"),
  });

  it("sends each service its own command with language multi unchanged", async () => {
    const a = api();
    const s = { language: "multi", model: "nova-3", apiKey: "k" };
    expect(await transcribeAudio("/r/x.wav", { ...s, provider: "cloud" }, a)).toBe("cloud text");
    expect(await transcribeAudio("/r/x.wav", { ...s, provider: "local" }, a)).toBe("local text");
    expect(await transcribeAudio("/r/x.wav", { ...s, provider: "own" }, a)).toBe("own text");
    expect(a.transcribeCloud).toHaveBeenCalledWith("/r/x.wav", "multi", "nova-3");
    expect(a.transcribeLocal).toHaveBeenCalledWith("/r/x.wav", "multi");
    expect(a.transcribeOwn).toHaveBeenCalledWith("/r/x.wav", "k", "multi", "nova-3");
    expect(a.getDeepgramApiKey).not.toHaveBeenCalled();
  });

  it.each([undefined, "", "  "])("asks the core for the key when the settings' key is %j", async (apiKey) => {
    const a = api();
    await transcribeAudio("/r/x.wav", { provider: "own", language: "en", model: "nova-3", apiKey }, a);
    expect(a.transcribeOwn).toHaveBeenCalledWith("/r/x.wav", "core-key", "en", "nova-3");
  });

  it("turns a cloud answer that stopped part-way into a partial error", async () => {
    const a = api();
    vi.mocked(a.transcribeCloud).mockResolvedValue({ text: "so far", incomplete: { kind: "NoCredits" } });
    const err = await transcribeAudio("/r/x.wav", { provider: "cloud", language: "en", model: "nova-3", apiKey: undefined }, a).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(PartialTranscriptError);
    expect((err as PartialTranscriptError).message).toBe("Cloud transcription incomplete: NoCredits");
    vi.mocked(a.transcribeCloud).mockResolvedValue({ text: "all", incomplete: null });
    expect(await transcribeAudio("/r/x.wav", { provider: "cloud", language: "en", model: "nova-3", apiKey: undefined }, a)).toBe("all");
  });
});

describe("reading failures", () => {
  it.each([
    ["local-stt:no-model", "Download a transcription model first: Settings > Transcription.", null],
    [new Error("x local-stt:wav-only"), "Transcription on this computer only works with WAV recordings.", null],
    [{ kind: "NoCredits" }, "You're out of cloud credits.", "NoCredits"],
    [{ kind: "Local", detail: "bad header" }, "bad header", "Local"],
    ["Deepgram API error 401 Unauthorized: nope", null, null],
  ])("%j", (err, message, kind) => {
    const read = readTranscriptionFailure(err);
    expect([read.message, read.kind]).toEqual([message, kind]);
  });

  it("normalises anything that is not a known kind to Server", () => {
    expect(normalizeCloudError("boom")).toEqual({ kind: "Server" });
    expect(normalizeCloudError({ kind: "Nope" })).toEqual({ kind: "Server" });
    expect(normalizeCloudError(null)).toEqual({ kind: "Server" });
    expect(normalizeCloudError({ kind: "Local", detail: 5 })).toEqual({ kind: "Local" });
    expect(cloudErrorMessage({ kind: "Local" })).toBe("This audio file could not be prepared for upload.");
  });
});

describe("the Transcribe action", () => {
  const recording = { id: "r1", title: "Weekly", filePath: "/r/r1.wav" } as Recording;

  function deps(provider: "cloud" | "own" | "local", api: Partial<DispatchApi>): TranscribeActionDeps & { logs: unknown[] } {
    const logs: unknown[] = [];
    return {
      logs,
      effective: effectiveTranscription({}, { provider }, ""),
      log: (e) => logs.push(e),
      notify: vi.fn(),
      updateRecordingTranscription: vi.fn(async (id: string, text: string) => ({ ...recording, id, transcription: text })),
      replaceRecording: vi.fn(),
      setTranscribing: vi.fn(),
      markExhausted: vi.fn(),
      markPaused: vi.fn(),
      refreshCredits: vi.fn(),
      api: {
        transcribeCloud: async () => "",
        transcribeLocal: async () => "",
        transcribeOwn: async () => "",
        getDeepgramApiKey: async () => "",
        ...api,
      },
    };
  }

  it("stores a partial cloud text, warns for 6 s and marks the credits exhausted", async () => {
    const d = deps("cloud", { transcribeCloud: async () => ({ text: "first half", incomplete: { kind: "NoCredits" } }) });
    await runTranscribeAction(recording, d);
    expect(d.updateRecordingTranscription).toHaveBeenCalledWith("r1", "first half");
    expect(d.markExhausted).toHaveBeenCalled();
    expect(d.notify).toHaveBeenCalledWith(
      "Transcription stopped part-way: You're out of cloud credits. The text received so far was saved.",
      "warning",
      6000,
    );
    expect(d.refreshCredits).toHaveBeenCalled();
    expect(d.setTranscribing).toHaveBeenLastCalledWith(false);
  });

  it("shows the local WAV-only message as an error for 6 s", async () => {
    const d = deps("local", { transcribeLocal: async () => Promise.reject("local-stt:wav-only") });
    await runTranscribeAction(recording, d);
    expect(d.notify).toHaveBeenCalledWith("Transcription on this computer only works with WAV recordings.", "error", 6000);
    expect(d.refreshCredits).not.toHaveBeenCalled();
  });

  it("stores an empty Deepgram transcript and says so in the log", async () => {
    const d = deps("own", {});
    await runTranscribeAction(recording, d);
    expect(d.updateRecordingTranscription).toHaveBeenCalledWith("r1", "");
    expect(JSON.stringify(d.logs[1])).toContain("Response OK, but Deepgram returned an empty transcript.");
  });

  it("says that no device token is held, and where it goes, once it has asked again whether one is", async () => {
    let asked = false;
    vi.spyOn(deviceToken, "missing").mockImplementation(() => asked);
    vi.spyOn(deviceToken, "getSnapshot").mockReturnValue({ known: true, held: false, file: "/home/ana/.local/share/Parlova/device_token" });
    const d = deps("cloud", { transcribeCloud: async () => Promise.reject({ kind: "Unauthorized" }) });
    // The core answers a moment later, as over the bridge: the words wait for that answer.
    d.checkDeviceToken = async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      asked = true;
    };
    await runTranscribeAction(recording, d);
    const said = "Parlova Cloud needs a device token on this computer: put it in /home/ana/.local/share/Parlova/device_token, or choose another service.";
    expect(d.notify).toHaveBeenCalledWith(said, "error", 6000);
    expect(JSON.stringify(d.logs)).not.toContain("Unauthorized");
    expect((d.logs[1] as { message: string }).message).toBe(said);
    vi.restoreAllMocks();
  });

  it.each([
    ["the base model", async () => "base", "whisper base"],
    ["the large model", async () => "large-v3-turbo-q5_0", "whisper large-v3-turbo-q5_0"],
    ["no model installed", async () => null, "whisper.cpp"],
    ["a status that could not be read", async () => Promise.reject("poisoned lock"), "whisper.cpp"],
  ])("names the speech model of this computer in the log: %s", async (_, activeModel, named) => {
    const d = deps("local", { transcribeLocal: async () => "hello there" });
    d.localSpeechModel = async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      return activeModel();
    };
    await runTranscribeAction(recording, d);
    const entries = d.logs as { model: string; details: string }[];
    expect(entries.map((e) => e.model)).toEqual([named, named]);
    expect(entries[0]!.details.split("\n")).toContain(`Model: ${named}`);
    expect(JSON.stringify(entries)).not.toContain("nova");
  });

  it("names the cloud's model for the services that use one", async () => {
    const d = deps("own", { transcribeOwn: async () => "hello there" });
    d.localSpeechModel = vi.fn(async () => "base");
    await runTranscribeAction(recording, d);
    expect((d.logs as { model: string }[]).map((e) => e.model)).toEqual(["nova-3", "nova-3"]);
    expect(d.localSpeechModel).not.toHaveBeenCalled();
  });

  it("logs a failure it cannot explain in words, never as JSON", async () => {
    const d = deps("own", { transcribeOwn: async () => Promise.reject({ code: 7 }) });
    await runTranscribeAction(recording, d);
    expect(d.notify).toHaveBeenCalledWith("Could not transcribe", "error");
    expect((d.logs[1] as { message: string }).message).toBe("Something went wrong. The details are in Parlova's log.");
  });

  it("replaces live text that stopped part-way with the whole file's text, and keeps it when the file gives none", async () => {
    const live = { ...recording, transcription: "Hello", utterances: [{ speaker: 0, start: 0, end: 1, text: "Hello" }] };
    const full = deps("own", { transcribeOwn: async () => "Hello there. Hi!" });
    await runTranscribeAction(live, full);
    expect(full.updateRecordingTranscription).toHaveBeenCalledWith("r1", "Hello there. Hi!", true);
    const empty = deps("own", {});
    await runTranscribeAction(live, empty);
    expect(empty.updateRecordingTranscription).toHaveBeenCalledWith("r1", "");
  });
});
