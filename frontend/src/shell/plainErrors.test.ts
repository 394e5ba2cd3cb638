import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import { microphoneError, plainError } from "./plainErrors";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("failures in the user's words", () => {
  it.each([
    ["no sound server", "PulseAudio: cannot connect to the sound server: Connection refused", t("err.soundServer")],
    ["a silent sound server", "PulseAudio: listing the outputs: the sound server did not answer", t("err.soundServer")],
    ["an unknown host", "download failed: Couldn't resolve host name", t("err.unresolvedHost")],
    ["a checksum offline", "checksum: Couldn't resolve host name", t("err.checksumFetch", { cause: t("err.unresolvedHost") })],
    ["a checksum refused", "checksum: 404 Not Found", t("err.checksumFetch", { cause: "404 Not Found" })],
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
