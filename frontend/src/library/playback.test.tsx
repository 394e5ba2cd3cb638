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
});
