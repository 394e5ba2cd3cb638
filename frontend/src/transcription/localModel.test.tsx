import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { invoke } from "../ipc/invoke";
import { rootForEachTest, settle, stubEventStream } from "../testing/dom";
import { LocalModelPanel } from "./LocalModelPanel";
import { speechModelErrorText } from "./speechModelErrors";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

const at = rootForEachTest();
let finishDownload: (failure: unknown) => void;
beforeEach(() => {
  setLocale("en");
  stubEventStream();
  vi.mocked(invoke).mockImplementation(async (name) => {
    if (name === "local_stt_status") {
      return {
        engineAvailable: true,
        tier: "base",
        activeModel: null,
        models: [
          { key: "base", sizeBytes: 147951465, installed: false, recommended: true, downloading: false },
          { key: "large-v3-turbo-q5_0", sizeBytes: 574041195, installed: false, recommended: false, downloading: false },
        ],
      };
    }
    if (name === "local_stt_download") return new Promise((_, reject) => (finishDownload = reject));
    return null;
  });
});

describe("the speech model download", () => {
  it("names its progress bar, and says a damaged download in words", async () => {
    await act(async () => at.root.render(<LocalModelPanel />));
    await settle();
    const download = [...at.host.querySelectorAll("button")].find((b) => b.textContent === "Download")!;
    await act(async () => download.click());
    const bar = at.host.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute("aria-label")).toBe("Downloading Base (multilingual)");

    await act(async () => finishDownload(`model checksum mismatch (expected ${"a".repeat(64)}, got ${"b".repeat(64)}); the file was discarded`));
    await settle();
    expect(at.host.querySelector(".tr-error")?.textContent).toBe("The model download failed: The download was damaged; try again.");
  });
});

describe("the speech model's failures in words", () => {
  const damaged = `model checksum mismatch (expected ${"a".repeat(64)}, got ${"b".repeat(64)}); the file was discarded`;
  // What the core can fail a download or a removal with, and what the panel says in each language.
  it.each([
    [damaged, "The download was damaged; try again.", "La descarga llegó dañada; inténtalo de nuevo."],
    ["download failed: expected 147951465 bytes, received 1024; the file was discarded", "The download was damaged; try again.", "La descarga llegó dañada; inténtalo de nuevo."],
    ["download failed: HTTP 404 Not Found", "The model's download site did not hand over the file. Try again later.", "El sitio de descarga del modelo no entregó el archivo. Inténtalo más tarde."],
    ["download failed: Couldn't resolve host name", "The server's address could not be found. Check that this computer is connected to the internet.", "No se encontró la dirección del servidor. Comprueba que este ordenador está conectado a internet."],
    ["download failed: Timeout was reached", "The model did not arrive. Check the internet connection and try again.", "El modelo no llegó. Comprueba la conexión a internet y vuelve a intentarlo."],
    ["download failed: cancelled because the model was deleted", "The download stopped because the model was removed.", "La descarga se detuvo porque el modelo se eliminó."],
    ["could not write the model: No space left on device", "The model could not be saved on this computer. Check that the disk has free space and that Parlova may write to its folder, then try again.", "No se pudo guardar el modelo en este ordenador. Comprueba que el disco tiene espacio libre y que Parlova puede escribir en su carpeta, y vuelve a intentarlo."],
    ["cannot create /home/ana/.local/share/parlova/models: Permission denied", "The model could not be saved on this computer. Check that the disk has free space and that Parlova may write to its folder, then try again.", "No se pudo guardar el modelo en este ordenador. Comprueba que el disco tiene espacio libre y que Parlova puede escribir en su carpeta, y vuelve a intentarlo."],
    ["cannot delete /home/ana/.local/share/parlova/models/ggml-base.bin: Read-only file system", "The model's file could not be removed. Check that Parlova may change its folder.", "No se pudo eliminar el archivo del modelo. Comprueba que Parlova puede modificar su carpeta."],
    ["already downloading", "This model is already downloading.", "Este modelo ya se está descargando."],
    ["poisoned lock: another task failed inside", "Something went wrong. The details are in Parlova's log.", "Algo ha fallado. Los detalles están en el registro de Parlova."],
  ])("%j", async (raw, en, es) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(speechModelErrorText(raw)).toBe(en);
    await setLocale("es");
    expect(speechModelErrorText(new Error(raw))).toBe(es);
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/^\[(error|local-stt)\]$/), raw);
    warn.mockRestore();
  });
});
