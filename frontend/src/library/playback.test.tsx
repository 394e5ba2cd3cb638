import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import type { Recording } from "../ipc";
import { invoke } from "../ipc/invoke";
import { rootForEachTest, settle } from "../testing/dom";
import { PlaybackView } from "./PlaybackView";
import type { TranscriptionLogEntry } from "./transcriptionLog";

// The playback view as a browser tab shows it, on a narrow window (its actions in the "…" menu).
vi.mock("../ipc/invoke", () => ({
  invoke: vi.fn(async (name: string) => (name === "window_host" ? { nativeWindow: false } : null)),
}));

const at = rootForEachTest();
beforeEach(() => {
  setLocale("en");
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      disconnect() {}
    },
  );
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: query === "(max-width: 1100px)",
    addEventListener() {},
    removeEventListener() {},
  }));
});
const host = () => at.host;

const recording: Recording = { id: "r1", title: "Weekly", date: "2026-03-02T10:00:00Z", duration: 65, filePath: "/r/r1.wav", size: 10 };
const entry = (n: number): TranscriptionLogEntry => ({
  id: `e${n}`,
  createdAt: "2026-03-02T10:00:00Z",
  level: n % 2 ? "info" : "error",
  source: "offline",
  service: "Parlova Cloud",
  recordingId: "r1",
  model: "nova-3",
  language: "en",
  phase: "request",
  message: `Entry ${n}`,
});

async function show(log: TranscriptionLogEntry[] = []) {
  await act(async () =>
    at.root.render(
      <PlaybackView
        recording={recording}
        log={log}
        transcribing={false}
        retitling={false}
        summaryTemplate=""
        serviceName="Parlova Cloud"
        onDelete={() => {}}
        onTranscribe={() => {}}
        onRename={() => {}}
        onRetitle={() => {}}
        onOpenSummary={() => {}}
      />,
    ),
  );
  // The tab's answer to "where does this page live" comes after the first drawing.
  await settle();
}

const menuButton = () => host().querySelector<HTMLButtonElement>('button[aria-label="Open recording actions"]')!;
const menuItems = () => [...host().querySelectorAll<HTMLButtonElement>("[role=menuitem]")];

describe("the playback view", () => {
  it("names its rename field", async () => {
    await show();
    act(() => void host().querySelector("h1")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    const field = host().querySelector<HTMLInputElement>("input.pb-title-input")!;
    expect(field.getAttribute("aria-label")).toBe("Title of the recording");
  });

  it("lets the keyboard reach its log list, which scrolls", async () => {
    await show(Array.from({ length: 30 }, (_, i) => entry(i)));
    const list = host().querySelector<HTMLElement>("ol.log-list")!;
    expect(list.tabIndex).toBe(0);
    expect(list.getAttribute("aria-label")).toBe("Transcription log");
  });

  it("leaves out Show in folder in a browser tab", async () => {
    await show();
    expect(vi.mocked(invoke).mock.calls.some(([name]) => name === "window_host")).toBe(true);
    act(() => menuButton().click());
    const labels = menuItems().map((b) => b.textContent);
    expect(labels).toContain("Summary");
    expect(labels).not.toContain("Show in folder");
  });

  it("gives the focus back to the menu button when a dialog opened from the menu closes", async () => {
    await show();
    act(() => menuButton().click());
    act(() => menuItems().find((b) => b.textContent === "Delete")!.click());
    const dialog = document.querySelector<HTMLElement>("[role=alertdialog]")!;
    expect(dialog).not.toBeNull();
    act(() => void dialog.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(document.querySelector("[role=alertdialog]")).toBeNull();
    expect(document.activeElement).toBe(menuButton());
  });

  it("says in words when the core can give no waveform, and draws one when it can", async () => {
    const sentence = {
      en: "No waveform can be shown for this recording: Parlova cannot read the samples of this audio file.",
      es: "No se puede mostrar la forma de onda de esta grabación: Parlova no puede leer las muestras de este archivo de audio.",
    };
    const answers: [string, "en" | "es", () => Promise<unknown>, boolean][] = [
      ["a format the core does not decode", "en", () => Promise.reject("unsupported format tag: 7"), true],
      ["the same in Spanish", "es", () => Promise.reject("unsupported format tag: 7"), true],
      ["an answer without peaks", "en", async () => null, true],
      ["peaks", "en", async () => ({ mins: [-0.5, -0.2], maxs: [0.5, 0.2], duration: 65, sample_rate: 8000, channels: 1 }), false],
    ];
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const [what, language, answer, said] of answers) {
      setLocale(language);
      vi.mocked(invoke).mockImplementation(async (name: string) =>
        name === "get_waveform_peaks" ? answer() : name === "window_host" ? { nativeWindow: false } : null,
      );
      await act(async () => at.root.render(null));
      await show();
      const note = host().querySelector(".waveform .waveform-note");
      expect(note?.textContent ?? null, what).toBe(said ? sentence[language] : null);
      expect(host().querySelectorAll(".waveform rect").length, what).toBe(said ? 0 : 2);
      // No error text of the core reaches the screen.
      expect(host().textContent, what).not.toContain("format tag");
    }
    warn.mockRestore();
  });
});
