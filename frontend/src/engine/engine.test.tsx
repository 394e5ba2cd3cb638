import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import type { EngineStatus, FitKind, RankedRegistryEntry } from "./engineApi";
import { engineRunErrorText } from "./installErrors";
import { engineProgressText } from "./progressText";
import { filterEntries, formatEngineBytes, formatMb, parseOverride, pickReference, progressPercent, recommendations } from "./format";

// The panel's events arrive through this hook; tests send them by hand.
const handlers = new Map<string, (payload: unknown) => void>();
vi.mock("../shell/useCoreEvent", () => ({
  useCoreEvent: (event: string, fn: (payload: unknown) => void) => {
    handlers.set(event, fn);
    return true;
  },
}));

const api = {
  status: vi.fn<() => Promise<EngineStatus>>(),
  install: vi.fn(async () => null),
  start: vi.fn(async () => 4242),
  stop: vi.fn(async () => null),
  pullModel: vi.fn(async (_model: string) => null),
  deleteModel: vi.fn(async (_model: string) => null),
  setModel: vi.fn(async (_model: string) => null),
  warmup: vi.fn(async (_model: string) => null),
  installedModels: vi.fn(async () => [{ name: "qwen2.5:3b", sizeBytes: 1_900_000_000, modifiedAt: null }]),
  benchmark: vi.fn(),
  runtimeInfo: vi.fn(),
  registry: vi.fn(),
  systemInfo: vi.fn(),
  catalogWithFit: vi.fn(),
};
vi.mock("./engineApi", async (original) => ({ ...(await original<typeof import("./engineApi")>()), engineApi: api }));

const { EnginePanel } = await import("./EnginePanel");
const { ModelBrowser } = await import("./ModelBrowser");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("formats", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [1536, "1.5 KB"],
    [1_000_000, "977 KB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [12 * 1024 ** 3, "12 GB"],
    [3 * 1024 ** 4, "3072 GB"],
  ])("bytes %s -> %s", (n, text) => expect(formatEngineBytes(n)).toBe(text));

  it.each([
    [512, "512 MB"],
    [8192, "8.0 GB"],
    [10239, "10.0 GB"],
    [24576, "24 GB"],
  ])("MiB %s -> %s", (n, text) => expect(formatMb(n)).toBe(text));

  it.each([
    [{ downloaded: 5, total: 0 }, null],
    [{ downloaded: 1, total: 1 }, 100],
    [{ downloaded: 1, total: 200 }, 1],
    [{ downloaded: 1, total: 400 }, 0],
    [{ downloaded: 9, total: 4 }, 100],
  ])("progress %o -> %s", (p, percent) => expect(progressPercent({ kind: "model", label: "x", ...p })).toBe(percent));

  it.each([
    ["", null],
    ["  ", null],
    ["4096", 4096],
    ["-12", 0],
    ["abc", null],
  ])("override %j -> %s", (text, value) => expect(parseOverride(text)).toBe(value));
});

function entry(name: string, verdicts: FitKind[], extra: Partial<RankedRegistryEntry> = {}): RankedRegistryEntry {
  const tagsWithFit = verdicts.map((v, i) => ({
    paramsB: i + 1,
    size: `${i + 1}b`,
    minRamMb: 4000,
    minVramMb: 3000,
    fit: { verdict: v, note: `note ${v}` },
  }));
  return {
    name,
    summary: null,
    capabilities: [],
    tags: tagsWithFit.map(({ paramsB, size }) => ({ paramsB, size })),
    pullCountDisplay: "1M",
    pullCount: 1_000_000,
    tagsWithFit,
    bestTag: tagsWithFit[0]?.size ?? null,
    recommendationLabel: "likely GPU",
    recommendationReason: `${name} reason`,
    sortScore: 1,
    ...extra,
  };
}

describe("progress in words", () => {
  afterEach(() => setLocale("en"));
  const digest = "pulling 6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa";
  // kind, the core's label, English, Spanish, whether the bytes get a bar
  it.each([
    ["engine", "system install detected", "Using the Ollama already installed on this computer.", "Se usará el Ollama que ya está instalado en este equipo.", false],
    ["engine", "downloading tgz", "Downloading the engine…", "Descargando el motor…", true],
    ["engine", "downloading tar.zst", "Downloading the engine…", "Descargando el motor…", true],
    ["engine", "extrayendo", "Unpacking the engine…", "Desempaquetando el motor…", false],
    ["engine", "extracting", "Unpacking the engine…", "Desempaquetando el motor…", false],
    ["engine", "verifying", "Checking the download…", "Comprobando la descarga…", false],
    ["engine", "done", "The engine is installed.", "El motor está instalado.", false],
    ["engine", "unheard-of step 7", "Installing the engine…", "Instalando el motor…", true],
    ["model", "pulling manifest", "Preparing the download…", "Preparando la descarga…", false],
    ["model", digest, "Downloading the model…", "Descargando el modelo…", true],
    ["model", "verifying sha256 digest", "Checking the download…", "Comprobando la descarga…", false],
    ["model", "writing manifest", "Finishing…", "Terminando…", false],
    ["model", "removing any unused layers", "Finishing…", "Terminando…", false],
    ["model", "success", "Finishing…", "Terminando…", false],
    ["model", "instalado", "The model is ready.", "El modelo está listo.", false],
    ["model", "qwen2.5:3b-instruct-q4_K_M", "Downloading the model…", "Descargando el modelo…", true],
    ["model", "done", "Downloading the model…", "Descargando el modelo…", true],
  ])("%s %j", async (kind, label, en, es, bytes) => {
    const p = { kind, label, downloaded: 5, total: 10 };
    expect(engineProgressText(p)).toEqual({ text: en, bytes });
    await setLocale("es");
    expect(engineProgressText(p)).toEqual({ text: es, bytes });
  });
});

describe("a model download's failures in words", () => {
  afterEach(() => {
    setLocale("en");
    vi.restoreAllMocks();
  });
  const generic = "eng.err.pullFailed";
  // What starting the engine and pulling a model can fail with, and what the panel says.
  it.each([
    ["invalid model name", "The engine does not accept that model name. Check it, then try again.", "El motor no acepta ese nombre de modelo. Compruébalo y vuelve a intentarlo."],
    ["engine not installed", "Install the engine first.", "Instala primero el motor."],
    ["engine did not become ready in 15 s", "The engine did not start. Try again, or restart Parlova.", "El motor no arrancó. Vuelve a intentarlo o reinicia Parlova."],
    ["spawn: No such file or directory", "The engine did not start. Try again, or restart Parlova.", "El motor no arrancó. Vuelve a intentarlo o reinicia Parlova."],
    ["pull init: Couldn't connect to server", "The engine did not answer. Start it again, then try again.", "El motor no respondió. Vuelve a arrancarlo y a intentarlo."],
    ["ollama: pull model manifest: file does not exist", "The engine's catalogue has no model by that name. Check the name, then try again.", "El catálogo del motor no tiene ningún modelo con ese nombre. Comprueba el nombre y vuelve a intentarlo."],
    ["chunk: the download stream ended before the engine reported success (last status: pulling 8eeb52dfb3bb)", "The model download broke off. Try again.", "La descarga del modelo se cortó. Inténtalo de nuevo."],
    ["pull finished but the model does not appear installed (last status: success)", "The engine did not keep the model it downloaded. Try again.", "El motor no conservó el modelo que descargó. Inténtalo de nuevo."],
    ["ollama: max retries exceeded: dial tcp: lookup registry.ollama.ai: no such host", "The model could not be downloaded. The details are in Parlova's log.", "No se pudo descargar el modelo. Los detalles están en el registro de Parlova."],
    ["state poisoned", "The model could not be downloaded. The details are in Parlova's log.", "No se pudo descargar el modelo. Los detalles están en el registro de Parlova."],
  ])("%j", async (raw, en, es) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(engineRunErrorText(raw, t(generic))).toBe(en);
    await setLocale("es");
    expect(engineRunErrorText(new Error(raw), t(generic))).toBe(es);
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^\[engine\] failed:$|^\[error\]$/), raw);
  });
});

describe("catalogue filtering", () => {
  const list = [
    entry("a", ["gpu"]),
    entry("nosizes", []),
    entry("big", ["tooBig", "tooBig"]),
    entry("b", ["cpu"], { summary: "Great CODER model" }),
    entry("c", ["gpuTight"], { capabilities: ["vision"] }),
    entry("d", ["cpuTight"]),
  ];

  it("passes over entries without sizes or whose best size is too big", () => {
    expect(recommendations(filterEntries(list, "", false)).map((e) => e.name)).toEqual(["a", "b", "c"]);
  });
  it("hides what does not fit only when asked", () => {
    expect(filterEntries(list, "", true).map((e) => e.name)).toEqual(["a", "b", "c", "d"]);
    expect(filterEntries(list, "", false)).toHaveLength(6);
  });
  it("searches name, summary and capabilities without case", () => {
    expect(filterEntries(list, " coder ", false).map((e) => e.name)).toEqual(["b"]);
    expect(filterEntries(list, "VISION", false).map((e) => e.name)).toEqual(["c"]);
  });
  it("picks the best size, or the bare name", () => {
    expect(pickReference(list[0]!)).toBe("a:1b");
    expect(pickReference(list[1]!)).toBe("nosizes");
  });
});

describe("screens", () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    setLocale("en");
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    handlers.clear();
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    document.body.innerHTML = "";
  });
  const flush = () => act(async () => {});
  const button = (text: string) =>
    [...document.querySelectorAll("button")].find((b) => b.textContent?.includes(text) || b.getAttribute("aria-label") === text);

  it("offers the default model's download when installed and shows progress in words, a bar only with a total", async () => {
    api.status.mockResolvedValue({ state: "installed", models: [] });
    vi.spyOn(console, "info").mockImplementation(() => {});
    await act(async () => root.render(<EnginePanel onModelChange={() => {}} />));
    expect(host.textContent).toContain("Installed · no models");
    expect(button("Download qwen2.5:3b-instruct-q4_K_M")).toBeTruthy();
    const shown = () => host.querySelector(".engine-progress")?.textContent;

    act(() => handlers.get("engine:model-progress")!({ kind: "model", label: "pulling manifest", downloaded: 0, total: 0 }));
    expect(host.querySelector("[role=progressbar]")).toBeNull();
    expect(shown()).toBe("Preparing the download…");
    const digest = "pulling 6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa";
    act(() => handlers.get("engine:model-progress")!({ kind: "model", label: digest, downloaded: 1536, total: 3072 }));
    expect(host.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")).toBe("50");
    expect(shown()).toBe("Downloading the model…1.5 KB / 3.0 KB · 50%");
    expect(console.info).toHaveBeenCalledWith("[engine] progress:", digest);
    act(() => handlers.get("engine:progress")!({ kind: "engine", label: "done", downloaded: 1, total: 1 }));
    expect(host.querySelector("[role=progressbar]")).toBeNull();
    expect(shown()).toBe("The engine is installed.");
  });

  it("downloads, chooses and warms up the preferred model, a failed warm-up only logged", async () => {
    api.status.mockResolvedValue({ state: "installed", models: [] });
    api.warmup.mockRejectedValueOnce("engine busy");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await act(async () => root.render(<EnginePanel preferredModel="llama3.2:1b" onModelChange={() => {}} />));
    await act(async () => button("Download llama3.2:1b")!.click());
    expect(api.start).toHaveBeenCalled();
    expect(api.pullModel).toHaveBeenCalledWith("llama3.2:1b");
    expect(api.setModel).toHaveBeenCalledWith("llama3.2:1b");
    expect(warn).toHaveBeenCalledWith("warmup failed (non-fatal):", "engine busy");
    expect(host.querySelector(".engine-error")).toBeNull();
  });

  it("shows a failed benchmark with zero metrics, and asks before deleting", async () => {
    api.status.mockResolvedValue({ state: "running", port: 4242, model: null, models: ["qwen2.5:3b"] });
    api.runtimeInfo.mockResolvedValue({
      port: 4242, model: "qwen2.5:3b", onGpu: true, gpuMode: "partial", gpuPercent: 40,
      diagnostic: "Partial offload: 40%", sizeVram: 1, size: 2,
    });
    api.benchmark.mockRejectedValue("model crashed");
    await act(async () => root.render(<EnginePanel onModelChange={() => {}} />));
    expect(host.textContent).toContain("Partial GPU 40%");
    expect(host.querySelector(".engine-warning")?.textContent).toBe("Partial offload: 40%");

    await act(async () => button("Test qwen2.5:3b")!.click());
    await flush();
    expect(host.querySelector(".engine-bench-output")?.textContent).toBe("⚠ model crashed");
    expect(host.querySelector(".engine-bench")?.textContent).toContain("0 ms");
    expect(host.querySelector(".engine-error")?.textContent).toBe("✕ model crashed");

    act(() => button("Delete qwen2.5:3b")!.click());
    expect(document.body.textContent).toContain('Delete "qwen2.5:3b" (1.8 GB)?');
    act(() => button("Cancel")!.click());
    expect(api.deleteModel).not.toHaveBeenCalled();
  });

  it.each([
    [
      "an engine of ours that ended offers a start",
      { state: "installed", models: [], stoppedUnexpectedly: true } as EngineStatus,
      { shows: ["The engine stopped by itself"], buttons: ["Start engine"], hidden: ["Stop engine"] },
    ],
    [
      "an engine the user started can be stopped, which only unloads its models",
      { state: "running", port: 11434, model: null, models: [], startedByParlova: false } as EngineStatus,
      { shows: ["Parlova did not start this engine, so Stop only unloads its models"], buttons: ["Warm up", "Stop engine"], hidden: [] },
    ],
    [
      "a chosen model that is not downloaded offers its download",
      { state: "running", port: 4242, model: null, models: [], startedByParlova: true } as EngineStatus,
      { shows: ["llama3.2:1b is not downloaded yet."], buttons: ["Download llama3.2:1b", "Stop engine"], hidden: [] },
    ],
  ])("%s", async (_, status, expected) => {
    api.status.mockResolvedValue(status);
    api.runtimeInfo.mockRejectedValue("no runtime");
    await act(async () => root.render(<EnginePanel preferredModel="llama3.2:1b" onModelChange={() => {}} />));
    for (const text of expected.shows) expect(host.textContent).toContain(text);
    for (const text of expected.buttons) expect(button(text), text).toBeTruthy();
    for (const text of expected.hidden) expect(button(text), text).toBeUndefined();
  });

  // The core's texts of a failed installation, as the core words them; the panel says each
  // in a sentence of the interface language and never shows the core's words.
  it.each([
    ["download init: Couldn't resolve host name", "eng.err.download", "No se pudo descargar el motor"],
    ["chunk: Transferred a partial file", "eng.err.download", "No se pudo descargar el motor"],
    ["download http: 404 Not Found", "eng.err.refused", "no entregó el motor"],
    ["latest release: the releases page answered 200 OK without naming a release", "eng.err.noRelease", "versión más reciente"],
    ["no archive: the release offers neither ollama-linux-amd64.tar.zst nor ollama-linux-amd64.tgz", "eng.err.noArchive", "tipo de ordenador"],
    [`Wrong SHA-256 for the engine: expected ${"a".repeat(64)}, got ${"b".repeat(64)}`, "eng.err.damaged", "llegó dañada"],
    ["read tgz: Unrecognized archive format", "eng.err.damaged", "llegó dañada"],
    ["unsafe path in Ollama tgz", "eng.err.unsafe", "fuera de la carpeta"],
    ["the Ollama executable was not found inside the archive", "eng.err.noProgram", "no contiene el programa"],
    ["write: No space left on device", "eng.err.notSaved", "espacio libre"],
    ["extract tgz: Can't create 'bin/ollama'", "eng.err.notSaved", "espacio libre"],
  ])("says why the installation failed: %s", async (raw, key, spanish) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    api.status.mockResolvedValue({ state: "notInstalled" });
    api.install.mockRejectedValue(raw);
    await act(async () => root.render(<EnginePanel onModelChange={() => {}} />));
    await act(async () => button("Install engine")!.click());
    const shown = host.querySelector(".engine-error")?.textContent ?? "";
    expect(shown).toBe(`✕ ${t(key)}`);
    expect(warn).toHaveBeenCalledWith("[engine] the installation failed:", raw);

    await act(async () => setLocale("es"));
    await act(async () => button("Instalar motor")!.click());
    expect(host.querySelector(".engine-error")?.textContent).toContain(spanish);
    api.install.mockReset();
    api.install.mockResolvedValue(null);
  });

  it("says a failed installation no rule knows in a general sentence, never in the core's words", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    api.status.mockResolvedValue({ state: "notInstalled" });
    api.install.mockRejectedValue("exec format: ELF class mismatch in /tmp/x");
    await act(async () => root.render(<EnginePanel onModelChange={() => {}} />));
    await act(async () => button("Install engine")!.click());
    expect(host.querySelector(".engine-error")?.textContent).toBe("✕ The engine could not be installed. The details are in Parlova's log.");
    expect(warn).toHaveBeenCalledWith("[error]", "exec format: ELF class mismatch in /tmp/x");
    api.install.mockReset();
    api.install.mockResolvedValue(null);
  });

  it("starts an installed engine and says nothing of a downloaded model it lists", async () => {
    api.status.mockResolvedValueOnce({ state: "installed", models: [] });
    api.status.mockResolvedValue({ state: "running", port: 4242, model: null, models: ["qwen2.5:3b"], startedByParlova: true });
    api.runtimeInfo.mockRejectedValue("no runtime");
    await act(async () => root.render(<EnginePanel preferredModel="qwen2.5:3b" onModelChange={() => {}} />));
    await act(async () => button("Start engine")!.click());
    expect(api.start).toHaveBeenCalled();
    expect(host.textContent).toContain("• running");
    expect(host.textContent).not.toContain("not downloaded");
  });

  // After Stop the user's engine still runs: the panel says whether its models left memory.
  it.each([
    ["unloaded", { model: null, gpuMode: "idle" }, "Its models were unloaded from memory. The engine keeps running, because Parlova did not start it."],
    ["still held", { model: "qwen2.5:3b", gpuMode: "gpu" }, "The engine still holds qwen2.5:3b in memory: it did not unload it."],
    ["not known", null, "Parlova asked the engine to unload its models but could not check that it did."],
  ])("stopping the user's engine says what became of its models: %s", async (_, loaded, sentence) => {
    api.stop.mockClear();
    api.status.mockResolvedValue({ state: "running", port: 11434, model: "qwen2.5:3b", models: ["qwen2.5:3b"], startedByParlova: false });
    api.runtimeInfo.mockResolvedValue({
      port: 11434, model: "qwen2.5:3b", onGpu: true, gpuMode: "gpu", gpuPercent: 100, diagnostic: "", sizeVram: 1, size: 1,
    });
    await act(async () => root.render(<EnginePanel preferredModel="qwen2.5:3b" onModelChange={() => {}} />));
    const stop = button("Stop engine")!;
    expect(stop.title).toBe("Unloads the engine's models from memory; the engine keeps running");
    if (loaded) api.runtimeInfo.mockResolvedValue({ port: 11434, onGpu: false, gpuPercent: 0, diagnostic: "", sizeVram: 0, size: 0, ...loaded });
    else api.runtimeInfo.mockRejectedValue("ps http: Couldn't connect to server");
    await act(async () => stop.click());
    expect(api.stop).toHaveBeenCalledTimes(1);
    expect(host.querySelector(".engine-notice")?.textContent).toContain(sentence);
    expect(host.querySelector(".engine-error")).toBeNull();
    // The next action starts without the old notice.
    await act(async () => button("Warm up")!.click());
    expect(host.querySelector(".engine-notice")).toBeNull();
  });

  it("stopping an engine Parlova started says nothing more than its state", async () => {
    api.status.mockResolvedValueOnce({ state: "running", port: 4242, model: null, models: [], startedByParlova: true });
    api.status.mockResolvedValue({ state: "installed", models: [] });
    api.runtimeInfo.mockRejectedValue("no runtime");
    await act(async () => root.render(<EnginePanel onModelChange={() => {}} />));
    expect(button("Stop engine")!.title).toBe("");
    await act(async () => button("Stop engine")!.click());
    expect(host.textContent).toContain("Installed · no models");
    expect(host.querySelector(".engine-notice")).toBeNull();
  });

  // The core's texts of a catalogue it could not load; the browser says each in a sentence of
  // the interface language, and a stale copy is never what a failed fetch shows.
  it.each([
    ["fetch: Couldn't connect to server", "mb.offline", "No se puede acceder ahora al catálogo de modelos"],
    ["fetch: Timeout was reached", "mb.offline", "No se puede acceder ahora al catálogo de modelos"],
    ["library http 503 Service Unavailable", "mb.err.refused", "no entregó la lista"],
    ["no models extracted", "mb.err.unreadable", "No se pudo leer la página"],
    ["read body: Failure when receiving data from the peer", "mb.err.failed", "No se pudo cargar el catálogo"],
  ])("says why the catalogue is not listed: %s", async (raw, key, spanish) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    api.systemInfo.mockRejectedValue("no probe");
    api.registry.mockRejectedValue(raw);
    await act(async () => root.render(<ModelBrowser open currentModel="qwen2.5:3b" onClose={() => {}} onPick={() => {}} />));
    const shown = document.querySelector(".mb-error")?.textContent ?? "";
    expect(shown).toContain(t(key));
    expect(shown).not.toMatch(/fetch:|library http|extracted|read body|Couldn't|Timeout|503/);
    expect(warn.mock.calls.flat()).toContain(raw);

    await act(async () => setLocale("es"));
    await act(async () => button("Reintentar")!.click());
    expect(document.querySelector(".mb-error")?.textContent).toContain(spanish);
  });

  it("says an unreachable catalogue in words and still as offline", async () => {
    api.systemInfo.mockRejectedValue("no probe");
    api.registry.mockRejectedValue("fetch: Couldn't connect to server");
    await act(async () => root.render(<ModelBrowser open currentModel="qwen2.5:3b" onClose={() => {}} onPick={() => {}} />));
    const text = document.body.textContent ?? "";
    expect(text).toContain("The model catalog cannot be reached right now");
    expect(text).not.toContain("Couldn't");
    expect(text).not.toContain("fetch:");
  });

  it("keeps the typed reference usable when the catalogue fails", async () => {
    api.systemInfo.mockResolvedValue({
      totalRamMb: 16384, availableRamMb: 8192, vramMb: 8192, vramUsedMb: 0, vramAvailableMb: 6144,
      gpuName: "GPU X", gpuActive: null, unifiedMemory: false, memoryKind: "dedicated",
    });
    api.registry.mockRejectedValue("fetch: could not connect");
    const onPick = vi.fn();
    const onClose = vi.fn();
    await act(async () => root.render(<ModelBrowser open currentModel="qwen2.5:3b" onClose={onClose} onPick={onPick} />));
    expect(document.body.textContent).not.toContain("fetch:");
    // Offline, the machine's figures still show, with a notice and a way to try again.
    expect(document.body.textContent).not.toContain("Measuring resources");
    expect(document.querySelector(".mb-machine")?.textContent).toContain("GPU X - 6.0 GB VRAM free of 8.0 GB");
    expect(document.body.textContent).toContain("The model catalog cannot be reached right now");
    api.registry.mockClear();
    await act(async () => button("Retry")!.click());
    expect(api.registry).toHaveBeenCalledWith(null, true);
    const input = document.querySelector<HTMLInputElement>(".mb-foot input")!;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setValue.call(input, "  mistral:7b ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    let pressOn = true;
    act(() => {
      pressOn = input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    });
    expect(onPick).toHaveBeenCalledWith("mistral:7b");
    expect(onClose).toHaveBeenCalled();
    // The Enter that picked goes no further: the button that gets the focus back is not pressed.
    expect(pressOn).toBe(false);
  });

  it("shows a size the library lists twice as one chip", async () => {
    api.systemInfo.mockResolvedValue({
      totalRamMb: 32768, availableRamMb: 16384, vramMb: 0, vramUsedMb: 0, vramAvailableMb: 0,
      gpuName: null, gpuActive: null, unifiedMemory: false, memoryKind: "dedicated",
    });
    const sized = entry("qwen2.5", ["cpu", "cpu", "cpu"]);
    sized.tagsWithFit = sized.tagsWithFit.map((tag, i) => ({ ...tag, size: ["7b", "14b", "7b"][i]! }));
    sized.bestTag = "7b";
    api.registry.mockResolvedValue([sized]);
    await act(async () => root.render(<ModelBrowser open currentModel="qwen2.5:3b" onClose={() => {}} onPick={() => {}} />));
    const chips = [...document.querySelectorAll(".mb-card .mb-chip")];
    expect(chips.map((c) => c.textContent)).toEqual(["7b best - CPU", "14b CPU"]);
    expect(chips.filter((c) => c.hasAttribute("data-best"))).toHaveLength(1);
  });

  it("marks the active card and chip and disables sizes that do not fit", async () => {
    api.systemInfo.mockResolvedValue({
      totalRamMb: 16384, availableRamMb: 8192, vramMb: 0, vramUsedMb: 0, vramAvailableMb: 0,
      gpuName: null, gpuActive: null, unifiedMemory: false, memoryKind: "dedicated",
    });
    api.registry.mockResolvedValue([entry("qwen2.5", ["gpu", "tooBig"]), entry("qwen2", ["cpu"]), entry("llama", ["tooBig"])]);
    await act(async () => root.render(<ModelBrowser open currentModel="qwen2.5:1b" onClose={() => {}} onPick={() => {}} />));
    expect(document.body.textContent).toContain("No GPU detected");
    const cards = [...document.querySelectorAll(".mb-card")];
    expect(cards.map((c) => c.hasAttribute("data-active"))).toEqual([true, true]);  // a prefix test; llama hidden
    const chips = [...cards[0]!.querySelectorAll<HTMLButtonElement>(".mb-chip")];
    expect(chips[0]!.hasAttribute("data-active")).toBe(true);
    expect(chips[0]!.textContent).toBe("1b best - GPU likely");
    expect(chips[1]!.disabled).toBe(true);
    act(() => document.querySelector<HTMLInputElement>(".mb-fits input")!.click());
    expect(document.querySelectorAll(".mb-card")).toHaveLength(3);
  });
});
