import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { invoke } from "../ipc/invoke";
import { RecordingSettings } from "./RecordingSettings";
import { SettingsProvider, useSettingsLoader, type SettingsStore } from "./settingsStore";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  setLocale("en");
  vi.mocked(invoke).mockReset();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

/** The settings section on a store loaded from `stored`; returns the store and what was saved. */
async function openSection(stored: Record<string, unknown>) {
  const saved: Record<string, Record<string, unknown>>[] = [];
  vi.mocked(invoke).mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (command === "get_config") return stored;
    if (command === "save_config") saved.push(args!.config as Record<string, Record<string, unknown>>);
    return null;
  });
  let store!: SettingsStore;
  function Section() {
    store = useSettingsLoader();
    return (
      <SettingsProvider value={store}>
        <RecordingSettings inputs={[]} micDeviceId="" onMicChange={() => {}} />
      </SettingsProvider>
    );
  }
  await act(async () => root.render(<Section />));
  await act(async () => {});
  const shown = () => host.querySelector('button[aria-label="Transcribe automatically"]')!.getAttribute("aria-pressed");
  return { store: () => store, saved, shown };
}

describe("Transcribe automatically", () => {
  it.each([
    // The core's first document: nobody set the switch, and live text runs.
    ["a first start", { recording: { saveRecording: true, autoTranscribe: false, webhookEnabled: false } }, "true", true],
    ["a switch turned off", { recording: { autoTranscribe: false, autoTranscribeExplicit: true } }, "false", false],
    ["a switch turned on", { recording: { autoTranscribe: true, autoTranscribeExplicit: true } }, "true", true],
  ])("after %s, shows what the next save stores", async (_, stored, pressed, kept) => {
    const { store, saved, shown } = await openSection(stored);
    expect(shown()).toBe(pressed);
    // Any change saves the whole document: the switch's value goes with it as shown.
    await act(async () => store().updateGroup("appearance", { theme: "dark" }));
    await act(async () => {});
    expect(saved.at(-1)?.recording?.autoTranscribe).toBe(kept);
    expect(String(saved.at(-1)?.recording?.autoTranscribe)).toBe(shown());
  });

  it("stores a flip as chosen, and shows it", async () => {
    const { saved, shown } = await openSection({ recording: { autoTranscribe: false } });
    await act(async () => (host.querySelector('button[aria-label="Transcribe automatically"]') as HTMLButtonElement).click());
    await act(async () => {});
    expect(shown()).toBe("false");
    expect(saved.at(-1)?.recording).toMatchObject({ autoTranscribe: false, autoTranscribeExplicit: true });
  });
});
