import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import { deviceToken } from "../transcription/deviceToken";
import { errorText, microphoneError, plainError } from "./plainErrors";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("failures in the user's words", () => {
  it.each([
    ["no sound server", "PulseAudio: cannot connect to the sound server: Connection refused", t("err.soundServer")],
    ["a silent sound server", "PulseAudio: listing the outputs: the sound server did not answer", t("err.soundServer")],
    ["an unknown host", "download failed: Couldn't resolve host name", t("err.unresolvedHost")],
    ["a checksum offline", "checksum: Couldn't resolve host name", t("err.checksumFetch", { cause: t("err.unresolvedHost") })],
    ["a checksum refused", "checksum: 404 Not Found", "Nothing was installed: the download's checksum could not be fetched to check it."],
    ["a full disk, in the database's words", "database or disk is full", "The disk is full. Free some space, then try again."],
    ["the database's own failure", "database is locked", "Something went wrong. The details are in Parlova's log."],
    ["anything else", "Proyecto RAG no encontrado", "Proyecto RAG no encontrado"],
  ])("%s", (_, raw, said) => {
    expect(plainError(raw)).toBe(said);
  });

  it("says in the interface language why an upload's name was refused", async () => {
    const control =
      "The file name holds a control character (such as a line break), which a file name may not hold. Rename the file and try again.";
    const long = "The file name is longer than 255 bytes, the most a file name can have. Rename the file and try again.";
    await setLocale("es");
    try {
      expect(plainError(control)).toBe(
        "El nombre del archivo contiene un carácter de control (como un salto de línea), que un nombre de archivo no puede tener. Cambia el nombre del archivo y vuelve a intentarlo.",
      );
      expect(plainError(long)).toBe(
        "El nombre del archivo ocupa más de 255 bytes, lo máximo que puede ocupar un nombre de archivo. Cambia el nombre del archivo y vuelve a intentarlo.",
      );
    } finally {
      await setLocale("en");
    }
    expect(plainError(control)).toBe(control);
  });

  it.each([
    [
      "The file name holds characters that are not valid UTF-8 text, which a file name must be. Rename the file and try again.",
      "El nombre del archivo contiene caracteres que no son texto UTF-8 válido, como debe ser un nombre de archivo. Cambia el nombre del archivo y vuelve a intentarlo.",
    ],
    [
      "The file is not a WAV recording Parlova can read: its header is damaged or incomplete. Nothing was imported.",
      "El archivo no es una grabación WAV que Parlova pueda leer: su cabecera está dañada o incompleta. No se ha importado nada.",
    ],
    [
      "The title holds a control character (such as a line break), which a title may not hold. Change the title and try again.",
      "El título contiene un carácter de control (como un salto de línea), que un título no puede tener. Cambia el título y vuelve a intentarlo.",
    ],
    [
      "This folder belongs to the system itself and holds no documents, so it cannot be linked. Choose another folder.",
      "Esta carpeta pertenece al propio sistema y no contiene documentos, así que no se puede vincular. Elige otra carpeta.",
    ],
  ])("says a refused upload, title or folder in the interface language: %s", async (core, spanish) => {
    await setLocale("es");
    try {
      expect(plainError(core)).toBe(spanish);
    } finally {
      await setLocale("en");
    }
    expect(plainError(core)).toBe(core);
  });

  it("keeps the technical text in the log", () => {
    plainError("PulseAudio: cannot connect to the sound server: Connection refused");
    expect(console.warn).toHaveBeenCalledWith("[error]", "PulseAudio: cannot connect to the sound server: Connection refused");
  });

  it.each([
    ["NotAllowedError", "err.micDenied"],
    ["NotFoundError", "err.micMissing"],
    ["NotReadableError", "err.micBusy"],
    ["TypeError", "err.micFailed"],
  ])("says why the microphone did not open: %s", (name, key) => {
    expect(microphoneError(Object.assign(new Error("x"), { name }))).toBe(t(key));
  });
});

describe("one reading of every failure", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    setLocale("en");
  });

  it.each([
    ["a damaged model file", `model checksum mismatch (expected ${"a".repeat(64)}, got ${"b".repeat(64)}); the file was discarded`, "The download was damaged; try again."],
    ["the search model missing", "could not load the local RAG model (intfloat/multilingual-e5-small): download failed", "The search model could not be downloaded. Check the internet connection and try again."],
    ["a page without its key", "IPC call load_recordings was refused: this page's session token is missing or no longer valid", "This page was opened without its key: open Parlova at the address it printed when it started, the one ending in ?token=…"],
    ["the core gone", "IPC call get_config failed: the core could not be reached (Failed to fetch)", "Parlova is not answering. Check that it is still running, then reload this page."],
    ["a missing file", "No such file or directory (os error 2)", "That file or folder does not exist."],
    ["a call cut short by the exit", "Parlova is shutting down.", "Parlova is closing, so this was not done."],
    ["the PDF reader not starting", "PDF text extraction could not start", "Parlova could not start reading the PDF. Restart Parlova, then try again."],
    ["a refused file", "/home/ana/x: Permission denied (os error 13)", "Parlova may not open that file or folder."],
    ["a refused connection", "download failed: Couldn't connect to server", "The server did not accept the connection. Check the internet connection and try again."],
    ["the cloud AI busy", "summary failed: cloud_ai_error:busy", "Parlova Cloud AI is busy. Try again in a moment."],
    ["JSON", '{"error":{"message":"boom"}}', "Something went wrong. The details are in Parlova's log."],
    ["a digest", `unexpected digest ${"0f".repeat(32)}`, "Something went wrong. The details are in Parlova's log."],
    ["a temporary file", "cannot read /tmp/parlova-doc-Ab12Cd/notes.md", "Something went wrong. The details are in Parlova's log."],
    ["a plain sentence", "The wiki name is too long.", "The wiki name is too long."],
  ])("%s", (_, raw, said) => {
    expect(errorText(raw)).toBe(said);
    expect(errorText(new Error(raw))).toBe(said);
  });

  it("reads a cloud error by its kind, never as JSON", () => {
    expect(errorText({ kind: "NoCredits" })).toBe("You're out of cloud credits.");
    expect(errorText({ kind: "Local", detail: "The file is empty." })).toBe("The file is empty.");
    expect(errorText({ message: "No such file or directory (os error 2)" })).toBe("That file or folder does not exist.");
    expect(errorText({ status: 500 })).toBe("Something went wrong. The details are in Parlova's log.");
  });

  it("says that no device token is held, and where it goes, when the cloud refuses for want of one", () => {
    vi.spyOn(deviceToken, "getSnapshot").mockReturnValue({ known: true, held: false, file: "/home/ana/.local/share/Parlova/device_token" });
    vi.spyOn(deviceToken, "missing").mockReturnValue(true);
    const said = "Parlova Cloud needs a device token on this computer: put it in /home/ana/.local/share/Parlova/device_token, or choose another service.";
    expect(errorText({ kind: "Unauthorized" })).toBe(said);
    expect(errorText("summary failed: cloud_ai_error:unauthorized")).toBe(said);
  });

  it("says the token was not accepted when one is held", () => {
    vi.spyOn(deviceToken, "missing").mockReturnValue(false);
    expect(errorText({ kind: "Unauthorized" })).toBe("Parlova Cloud could not verify this device. Check its access token and try again.");
  });

  it("speaks the interface language", () => {
    setLocale("es");
    expect(errorText("No such file or directory (os error 2)")).toBe("Ese archivo o carpeta no existe.");
    expect(errorText(`model checksum mismatch (expected ${"a".repeat(64)}, got ${"b".repeat(64)})`)).toBe("La descarga llegó dañada; inténtalo de nuevo.");
    expect(errorText('{"kind":"Teapot"}')).toBe("Algo ha fallado. Los detalles están en el registro de Parlova.");
  });
});
