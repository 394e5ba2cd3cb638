import { describe, expect, it } from "vitest";
import { liveTranscriptionChange, liveTranscriptionOn } from "../library/recordingSettingsModel";
import { webhookInForce } from "../recording/recordingFlows";
import { providerConfigFor, providerChoice, sendsInTheClear, takesKey } from "./providers";

describe("the user's own server", () => {
  it.each([
    ["http://192.168.1.20:8000/v1", true],
    ["http://gpu-box.lan:1234", true],
    ["HTTP://10.0.0.5", true],
    ["http://127.0.0.1:8080/v1", false],
    ["http://localhost:1234", false],
    ["http://[::1]:11434", false],
    ["https://llm.example.com/v1", false],
    ["not an address", false],
    ["", false],
  ])("%s sends in the clear: %s", (url, clear) => {
    expect(sendsInTheClear(url)).toBe(clear);
  });

  it("takes a key without demanding one", () => {
    const compat = providerChoice("openai-compat");
    expect(compat?.needsKey).toBe(false);
    expect(takesKey(compat)).toBe(true);
    expect(takesKey(providerChoice("ollama"))).toBe(false);
    const coach = { provider: "openai-compat", providerExplicit: true, providers: { "openai-compat": { url: "http://10.0.0.5:8000/v1", model: "m" } } };
    expect(providerConfigFor(coach, null)).toEqual({ kind: "openai-compat", url: "http://10.0.0.5:8000/v1", model: "m" });
  });
});

describe("recording settings that do what they say", () => {
  it.each([
    [{}, true],
    [{ autoTranscribe: false }, true], // an older document's value nobody chose
    [{ autoTranscribe: false, autoTranscribeExplicit: true }, false],
    [{ autoTranscribe: true, autoTranscribeExplicit: true }, true],
  ])("live transcription for %j: %s", (group, on) => {
    expect(liveTranscriptionOn(group)).toBe(on);
  });

  it("stores the switch as chosen", () => {
    expect(liveTranscriptionOn(liveTranscriptionChange(false))).toBe(false);
    expect(liveTranscriptionOn(liveTranscriptionChange(true))).toBe(true);
  });

  it.each([
    [{ webhookEnabled: true, webhookUrl: "https://hooks.example/t" }, true],
    [{ webhookEnabled: true, webhookUrl: "   " }, false],
    [{ webhookEnabled: false, webhookUrl: "https://hooks.example/t" }, false],
    [{ webhookEnabled: true }, false],
  ])("the webhook for %j: %s", (recording, on) => {
    expect(webhookInForce({ recording })).toBe(on);
  });
});
