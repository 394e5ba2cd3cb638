import { beforeEach, describe, expect, it, vi } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { setLocale } from "../i18n/i18n";
import type { Recording } from "../ipc";
import { DEFAULT_SUMMARY_TEMPLATE } from "../library/summaryTemplate";
import { rawErrorText } from "../shell/plainErrors";
import { cloudAiErrorOf, effectiveProvider, providerConfigFor, resolveProviderConfig } from "./providers";
import { transcribeAudio, type DispatchApi } from "../transcription/dispatch";
import { SummaryController, summaryTimeout, type SummaryFlowDeps } from "./summaryFlow";
import { SummaryMarkdown } from "./SummaryMarkdown";
import { withCloudCredits } from "./titleRequest";
import { testFailure } from "./WritingSettings";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

beforeEach(() => setLocale("en"));

describe("the provider in force", () => {
  it.each([
    ["no coach group", {}, "parlova-cloud"],
    ["the default ollama without fields", { provider: "ollama", providers: {} }, "parlova-cloud"],
    ["ollama with a stored field", { provider: "ollama", providers: { ollama: { model: "x" } } }, "ollama"],
    ["ollama picked explicitly", { provider: "ollama", providerExplicit: true }, "ollama"],
    ["a choice switched off explicitly", { provider: "openai", providerExplicit: false }, "parlova-cloud"],
    ["openai without flag or fields", { provider: "openai" }, "openai"],
    ["the cloud stays the cloud", { provider: "parlova-cloud", providerExplicit: false }, "parlova-cloud"],
  ])("%s", (_, coach, id) => {
    expect(effectiveProvider(coach)).toBe(id);
  });
});

describe("provider configurations", () => {
  it.each([
    ["ollama picked", { provider: "ollama", providerExplicit: true }, null, { kind: "ollama", url: "http://localhost:11434", model: "qwen2.5:3b" }],
    ["local on its port", { provider: "local", providerExplicit: true }, 53124, { kind: "ollama", url: "http://127.0.0.1:53124", model: "qwen2.5:3b-instruct-q4_K_M" }],
    ["local stored model", { provider: "local", providerExplicit: true, providers: { local: { model: "llama3" } } }, null, { kind: "ollama", url: "http://127.0.0.1:11434", model: "llama3" }],
    ["compat with nothing stored", { provider: "openai-compat", providerExplicit: true }, null, { kind: "openai-compat" }],
    ["deepseek defaults", { provider: "deepseek", providerExplicit: true }, null, { kind: "deepseek", url: "https://api.deepseek.com", model: "deepseek-flash" }],
    ["stored empty url", { provider: "openai", providers: { openai: { url: "", model: "gpt-x" } } }, null, { kind: "openai", url: "", model: "gpt-x" }],
    ["an older document's key", { provider: "gemini", providers: { gemini: { apiKey: "old" } } }, null, { kind: "gemini", apiKey: "old", model: "gemini-2.5-flash" }],
    ["the cloud: no url, no token here", { provider: "parlova-cloud", providers: { "parlova-cloud": { url: "x" } } }, null, { kind: "parlova-cloud" }],
  ])("%s", (_, coach, port, cfg) => {
    expect(providerConfigFor(coach, port)).toEqual(cfg);
  });

  const deps = (state: string, port?: number) => ({
    engineStatus: vi.fn(async () => ({ state, port })),
    engineStart: vi.fn(async () => 40001),
    apiKeyHas: vi.fn(async () => true),
  });

  it("finds or starts the local engine, and fails when none is installed", async () => {
    const local = { provider: "local", providerExplicit: true };
    expect((await resolveProviderConfig(local, deps("running", 39000))).url).toBe("http://127.0.0.1:39000");
    const stopped = deps("installed");
    expect((await resolveProviderConfig(local, stopped)).url).toBe("http://127.0.0.1:40001");
    expect(stopped.engineStart).toHaveBeenCalledOnce();
    await expect(resolveProviderConfig(local, deps("notInstalled"))).rejects.toThrow("Local engine not installed");
  });

  it("sends an older document's key only while the key store holds none", async () => {
    const coach = { provider: "openai", providers: { openai: { apiKey: "old" } } };
    const stored = deps("running", 1);
    expect((await resolveProviderConfig(coach, stored)).apiKey).toBeUndefined();
    stored.apiKeyHas.mockResolvedValueOnce(false);
    expect((await resolveProviderConfig(coach, stored)).apiKey).toBe("old");
  });
});

describe("failures", () => {
  it.each([
    ["x cloud_ai_error:no_credits y", "no_credits", "You're out of cloud credits."],
    [new Error("cloud_ai_error:paused"), "paused", "Parlova Cloud is paused"],
    ["cloud_ai_error:teapot", null, null],
    [{ kind: "Unauthorized" }, null, null],
  ])("cloud kind of %j", (error, kind, message) => {
    const found = cloudAiErrorOf(error);
    expect(found?.kind ?? null).toBe(kind);
    if (message) expect(found!.message.startsWith(message)).toBe(true);
  });

  it("messages keep the failure's own text for the log", () => {
    expect(rawErrorText(new Error("boom"))).toBe("boom");
    expect(rawErrorText({ kind: "Network" })).toBe('{"kind":"Network"}');
  });

  // What the core's connection test can fail with, and what the test row says in each language.
  it.each([
    ["missing api key", "✕ No API key is saved for this service. Enter one, then try again.", "✕ No hay ninguna API key guardada para este servicio. Escribe una y vuelve a intentarlo."],
    ['openai 401 Unauthorized: {"error":{"message":"Incorrect API key"}}', "✕ The service did not accept the API key. Check it, then try again.", "✕ El servicio no aceptó la API key. Compruébala y vuelve a intentarlo."],
    ["gemini 403 Forbidden: {}", "✕ The service did not accept the API key. Check it, then try again.", "✕ El servicio no aceptó la API key. Compruébala y vuelve a intentarlo."],
    ['ollama 404 Not Found: {"error":"model \'x\' not found"}', "✕ The service does not know that model or address. Check both, then try again.", "✕ El servicio no conoce ese modelo o esa dirección. Compruébalos y vuelve a intentarlo."],
    ["deepseek 429 Too Many Requests: slow down", "✕ The service is busy or the account has reached its limit. Try again in a moment.", "✕ El servicio está ocupado o la cuenta ha llegado a su límite. Inténtalo de nuevo en un momento."],
    ["anthropic 529 <unknown status code>: overloaded", "✕ The service had a problem of its own. Try again later.", "✕ El servicio tuvo un problema propio. Inténtalo de nuevo más tarde."],
    ['openai 400 Bad Request: {"error":"bad model"}', "✕ The service refused the request. Check the model and the other settings.", "✕ El servicio rechazó la petición. Comprueba el modelo y los demás ajustes."],
    ["openai http: Couldn't resolve host name", "✕ The server's address could not be found. Check that this computer is connected to the internet.", "✕ No se encontró la dirección del servidor. Comprueba que este ordenador está conectado a internet."],
    ["openai http: SSL peer certificate or SSH remote key was not OK", "✕ The service could not be reached. Check its address and the internet connection.", "✕ No se pudo contactar con el servicio. Comprueba su dirección y la conexión a internet."],
    ["openai http: refusing to send the API key over plain http to example.com", "✕ The API key is sent only over https or to this computer. Use the server's https address.", "✕ La API key solo se envía por https o a este equipo. Usa la dirección https del servidor."],
    ["gemini stream: Transferred a partial file", "✕ The service's answer broke off. Try again.", "✕ La respuesta del servicio se cortó. Inténtalo de nuevo."],
    ["ollama stream ended before the answer was complete", "✕ The service's answer broke off. Try again.", "✕ La respuesta del servicio se cortó. Inténtalo de nuevo."],
    ["anthropic stream error: Overloaded", "✕ The service's answer broke off. Try again.", "✕ La respuesta del servicio se cortó. Inténtalo de nuevo."],
    ["openai-compat: no server url configured", "✕ Enter the server's address first.", "✕ Escribe primero la dirección del servidor."],
    ["no response", "✕ The service did not answer in time. Try again.", "✕ El servicio no respondió a tiempo. Inténtalo de nuevo."],
    ["cloud_ai_error:no_credits", "✕ You're out of cloud credits. Buy credits in Settings > Transcription, or choose another AI service.", "✕ Te has quedado sin créditos de la nube. Compra créditos en Ajustes > Transcripción o elige otro servicio de IA."],
  ])("the test row says %j in words", async (raw, en, es) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(testFailure(raw)).toEqual({ text: en });
    await setLocale("es");
    expect(testFailure(raw)).toEqual({ text: es });
    expect(warn).toHaveBeenCalledWith("[error]", raw);
    warn.mockRestore();
  });

  // A failure no rule knows: the core's own words, its first 40 characters on the row and the
  // whole text as the tooltip, the same in both languages; what is no sentence is never shown.
  it.each([
    ["invalid type: null, expected a string for `kind`", "✕ invalid type: null, expected a string fo", "invalid type: null, expected a string for `kind`"],
    [new Error("mystery words"), "✕ mystery words", "mystery words"],
    [{ message: "  the provider said ñandú and much more than forty characters here  " }, "✕ the provider said ñandú and much more th", "the provider said ñandú and much more than forty characters here"],
  ])("the test row shows %j cut short with the whole text as tooltip", async (raw, text, title) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(testFailure(raw)).toEqual({ text, title });
    await setLocale("es");
    expect(testFailure(raw)).toEqual({ text, title });
    warn.mockRestore();
  });

  it.each([[{ code: 7 }], ['{"error":"x"}'], ["   "]])("the test row never shows %j", async (raw) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(testFailure(raw)).toEqual({ text: "✕ The connection test failed. The details are in Parlova's log." });
    await setLocale("es");
    expect(testFailure(raw)).toEqual({ text: "✕ La prueba de conexión falló. Los detalles están en el registro de Parlova." });
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  it.each([
    [30000, 90000],
    [120000, 120000],
    [0, null],
    [undefined, null],
  ])("coach limit %s gives the summary %s", (ms, sent) => {
    expect(summaryTimeout({ timeoutMs: ms })).toBe(sent);
  });
});

describe("summary markdown", () => {
  const html = (text: string) =>
    renderToStaticMarkup(<SummaryMarkdown text={text} />).replace(/^<div class="summary-markdown">|<\/div>$/g, "");

  it.each([
    ["headings of one to four marks, large then small", "# A\n## B\n### C\n#### D", "<h3>A</h3><h3>B</h3><h4>C</h4><h4>D</h4>"],
    ["five marks are a paragraph's words", "Intro\n##### Notes\nmore", "<p>Intro ##### Notes more</p>"],
    ["a mark without a space is text", "#Title", "<p>#Title</p>"],
    ["a paragraph ends at a blank, a heading or a list", "one\n  two  \n\nthree\n## H\nfour\n- x", "<p>one two</p><p>three</p><h3>H</h3><p>four</p><ul><li>x</li></ul>"],
    ["bullets of either mark, one run", "- a\n*   b\n-c", "<ul><li>a</li><li>b</li></ul><p>-c</p>"],
    ["a blank line splits two lists", "- a\n\n- b", "<ul><li>a</li></ul><ul><li>b</li></ul>"],
    [
      "a table keeps the header's width",
      "| Action | Owner |\r\n| --- | :---: |\r\n| Deploy | Ana | extra |\r\n| Review |\r\nafter",
      "<table><thead><tr><th>Action</th><th>Owner</th></tr></thead><tbody><tr><td>Deploy</td><td>Ana</td></tr><tr><td>Review</td><td></td></tr></tbody></table><p>after</p>",
    ],
    ["a table without outer bars", "a | b\n---|---:\n1 | 2", "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>"],
    ["a separator of one cell is no table", "| a |\n| --- |", "<p>| a | | --- |</p>"],
    ["two hyphens are no separator", "a | b\n-- | --", "<p>a | b -- | --</p>"],
    ["bold and code inside text", "**Ship** it `now`, ****, ``", "<p><strong>Ship</strong> it <code>now</code>, ****, ``</p>"],
    ["bold and code in items, cells and headings", "## **Big** `x`\n- **b**", "<h3><strong>Big</strong> <code>x</code></h3><ul><li><strong>b</strong></li></ul>"],
    ["numbered lists, quotes and rules stay text", "1. first\n> quoted\n---", "<p>1. first &gt; quoted ---</p>"],
    ["a task box is an item's text", "- [x] Send the offer", "<ul><li>[x] Send the offer</li></ul>"],
    ["links, images and HTML are shown, never made", "[site](javascript:alert(1)) ![i](x.png) <img src=x onerror=alert(1)>", "<p>[site](javascript:alert(1)) ![i](x.png) &lt;img src=x onerror=alert(1)&gt;</p>"],
  ])("%s", (_, text, expected) => {
    expect(html(text)).toBe(expected);
  });
});

const recording = (over: Partial<Recording> = {}): Recording => ({
  id: "r1",
  title: "Weekly",
  date: "2026-12-17T09:30:00+00:00",
  duration: 65,
  filePath: "/r/r1.wav",
  size: 1,
  transcription: "We agreed.",
  ...over,
});

function flowDeps(over: Partial<SummaryFlowDeps> = {}) {
  const modes: string[] = [];
  const deps = {
    settings: () => ({ aiCoach: { provider: "ollama", providerExplicit: true, timeoutMs: 30000 }, meetingSummary: {} }),
    generateMeetingSummary: vi.fn(async (id: string) => recording({ id, meetingSummary: { content: "Done", createdAt: "x", provider: "ollama" } })),
    updateRecordingTranscription: vi.fn(async (id: string, text: string) => recording({ id, transcription: text })),
    transcribe: vi.fn(async () => "transcribed text"),
    replaceRecording: vi.fn(),
    notify: vi.fn(),
    engineStatus: vi.fn(async () => ({ state: "notInstalled" })),
    engineStart: vi.fn(async () => 1),
    apiKeyHas: vi.fn(async () => false),
    credits: { refresh: vi.fn(), markExhausted: vi.fn(), markPaused: vi.fn() },
    ...over,
  };
  const controller = new SummaryController(deps);
  controller.subscribe(() => modes.push(controller.getState().mode));
  return { deps, controller, modes };
}

describe("summary flow", () => {
  it("transcribes first when there is no transcript, then generates and shows the summary", async () => {
    const { deps, controller, modes } = flowDeps();
    const bare = recording({ transcription: "  ", utterances: [] });
    controller.open(bare);
    await controller.request(bare);
    expect(modes).toEqual(["prompt", "transcribing", "generating", "display"]);
    expect(deps.updateRecordingTranscription).toHaveBeenCalledWith("r1", "transcribed text");
    expect(deps.generateMeetingSummary).toHaveBeenCalledWith(
      "r1",
      { kind: "ollama", url: "http://localhost:11434", model: "qwen2.5:3b" },
      DEFAULT_SUMMARY_TEMPLATE,
      90000,
    );
    expect(controller.getState()).toMatchObject({ isOpen: true, mode: "display", summary: { content: "Done" } });
    expect(deps.notify).toHaveBeenCalledWith("Summary generated", "success");
  });

  it("shows the cloud's own message and marks the credits", async () => {
    const { deps, controller } = flowDeps({
      generateMeetingSummary: vi.fn(async () => Promise.reject("cloud_ai_error:no_credits")),
    });
    await controller.request(recording());
    expect(controller.getState().mode).toBe("error");
    expect(controller.getState().error).toMatch(/^You're out of cloud credits/);
    expect(deps.credits.markExhausted).toHaveBeenCalledOnce();
    expect(deps.notify).toHaveBeenCalledWith(expect.stringMatching(/^Could not generate the summary: You're out/), "error");
  });

  describe("its own transcription step", () => {
    // The double is the dispatcher itself, over a double of the core's commands: whatever it
    // throws is exactly what the summary gets from a failed transcription.
    function throughDispatcher(provider: "cloud" | "local" | "own", commands: Partial<DispatchApi>) {
      const api: DispatchApi = {
        transcribeCloud: vi.fn(async () => "cloud text"),
        transcribeLocal: vi.fn(async () => "local text"),
        transcribeOwn: vi.fn(async () => "own text"),
        getDeepgramApiKey: vi.fn(async () => "dg"),
        ...commands,
      };
      const renewDeviceToken = vi.fn();
      const flow = flowDeps({
        transcribe: (r) => transcribeAudio(r.filePath, { provider, language: "en", model: "nova-3", apiKey: "dg" }, api),
        transcribesInCloud: () => provider === "cloud",
        renewDeviceToken,
      });
      return { ...flow, renewDeviceToken };
    }
    const bare = () => recording({ transcription: null, utterances: [] });

    it("stores the text a cloud transcription got before it stopped, and marks the credits", async () => {
      const { deps, controller } = throughDispatcher("cloud", {
        transcribeCloud: vi.fn(async () => ({ text: "We agreed on the budget.", incomplete: { kind: "NoCredits" } })),
      });
      await controller.request(bare());
      expect(deps.updateRecordingTranscription).toHaveBeenCalledWith("r1", "We agreed on the budget.");
      expect(deps.replaceRecording).toHaveBeenCalledWith(expect.objectContaining({ transcription: "We agreed on the budget." }));
      expect(controller.getState().mode).toBe("error");
      expect(controller.getState().error).toBe(
        "Transcription failed: Transcription stopped part-way: You're out of cloud credits. The text received so far was saved.",
      );
      expect(deps.credits.markExhausted).toHaveBeenCalledOnce();
      expect(deps.credits.refresh).toHaveBeenCalled();
      expect(deps.notify).toHaveBeenCalledWith("Could not transcribe for the summary", "error");
      expect(deps.generateMeetingSummary).not.toHaveBeenCalled();
    });

    it.each([
      ["an unverified device", "cloud", { transcribeCloud: vi.fn(async () => Promise.reject({ kind: "Unauthorized" })) }, /^Transcription failed: Parlova Cloud could not verify this device\./, "renew"],
      ["no credits from the start", "cloud", { transcribeCloud: vi.fn(async () => Promise.reject({ kind: "NoCredits" })) }, /^Transcription failed: You're out of cloud credits\.$/, "exhausted"],
      ["a paused cloud", "cloud", { transcribeCloud: vi.fn(async () => Promise.reject({ kind: "Paused" })) }, /^Transcription failed: Parlova Cloud is paused for now\./, "paused"],
      ["no local model", "local", { transcribeLocal: vi.fn(async () => Promise.reject("local-stt:no-model")) }, /^Transcription failed: Download a transcription model first: Settings > Transcription\.$/, null],
      ["a refused Deepgram key", "own", { transcribeOwn: vi.fn(async () => Promise.reject("Deepgram API error 401: Invalid credentials.")) }, /^Transcription failed: Deepgram API error 401: Invalid credentials\.$/, null],
    ] as const)("%s is told in words, with its effects", async (_, provider, commands, message, effect) => {
      const { deps, controller, renewDeviceToken } = throughDispatcher(provider, commands);
      await controller.request(bare());
      expect(controller.getState().error).toMatch(message);
      expect(controller.getState().error).not.toContain("{");
      expect(deps.updateRecordingTranscription).not.toHaveBeenCalled();
      expect(renewDeviceToken).toHaveBeenCalledTimes(effect === "renew" ? 1 : 0);
      expect(deps.credits.markExhausted).toHaveBeenCalledTimes(effect === "exhausted" ? 1 : 0);
      expect(deps.credits.markPaused).toHaveBeenCalledTimes(effect === "paused" ? 1 : 0);
      expect(deps.credits.refresh).toHaveBeenCalledTimes(provider === "cloud" ? 1 : 0);
    });
  });

  it("reads the balance again after a cloud summary, and not after another service's", async () => {
    const cloud = flowDeps({ settings: () => ({ meetingSummary: {} }) });
    await cloud.controller.request(recording());
    expect(cloud.deps.generateMeetingSummary).toHaveBeenCalledWith("r1", { kind: "parlova-cloud" }, DEFAULT_SUMMARY_TEMPLATE, null);
    expect(cloud.deps.credits.refresh).toHaveBeenCalledOnce();
    const own = flowDeps();
    await own.controller.request(recording());
    expect(own.deps.credits.refresh).not.toHaveBeenCalled();
  });

  it("shows the title given after a stop, and nothing of other recordings", () => {
    const { controller } = flowDeps();
    const saved = recording({ title: "Recording 14:02" });
    controller.offerAfterStop(saved);
    controller.follow([recording({ id: "other", title: "Elsewhere" }), saved]);
    expect(controller.getState().recording?.title).toBe("Recording 14:02");
    controller.follow([recording({ title: "budget_review_q3" })]);
    expect(controller.getState()).toMatchObject({ isOpen: true, mode: "prompt", recording: { title: "budget_review_q3" } });
    controller.close();
    controller.follow([recording({ title: "later" })]);
    expect(controller.getState().recording?.title).toBe("budget_review_q3");
  });

  it("opens automatically once per recording", () => {
    const { controller } = flowDeps();
    const done = recording({ meetingSummary: { content: "S", createdAt: "x", provider: "p" } });
    controller.onSelect(done);
    expect(controller.getState()).toMatchObject({ isOpen: true, mode: "display" });
    controller.close();
    controller.onSelect(done);
    expect(controller.getState().isOpen).toBe(false);
    controller.open(done);
    expect(controller.getState().isOpen).toBe(true);
  });
});

describe("title requests and the cloud's credits", () => {
  const credits = () => ({ refresh: vi.fn(async () => {}), markExhausted: vi.fn(), markPaused: vi.fn() });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it.each([
    ["the cloud wrote it", true, 1],
    ["the local engine wrote it", false, 0],
  ])("reads the balance again when %s", async (_, cloud, refreshes) => {
    const c = credits();
    const request = vi.fn(async () => "budget_review");
    const suggest = withCloudCredits(request, () => c);
    expect(await suggest("we talked", "qwen", cloud)).toBe("budget_review");
    await settle();
    expect(request).toHaveBeenCalledWith("we talked", "qwen", cloud);
    expect(c.refresh).toHaveBeenCalledTimes(refreshes);
  });

  it.each([
    ["cloud_ai_error:no_credits", "markExhausted"],
    ["cloud_ai_error:paused", "markPaused"],
    ["cloud_ai_error:busy", null],
  ] as const)("a refusal %s marks the credits and still fails", async (error, mark) => {
    const c = credits();
    const suggest = withCloudCredits(async () => Promise.reject(new Error(error)), () => c);
    await expect(suggest("we talked", null, true)).rejects.toThrow(error);
    expect(c.markExhausted).toHaveBeenCalledTimes(mark === "markExhausted" ? 1 : 0);
    expect(c.markPaused).toHaveBeenCalledTimes(mark === "markPaused" ? 1 : 0);
  });

  it("keeps the title when the balance cannot be read", async () => {
    const c = { ...credits(), refresh: vi.fn(async () => Promise.reject(new Error("offline"))) };
    const suggest = withCloudCredits(async () => "budget_review", () => c);
    expect(await suggest("we talked", null, true)).toBe("budget_review");
    await settle();
    expect(c.refresh).toHaveBeenCalledOnce();
  });
});
