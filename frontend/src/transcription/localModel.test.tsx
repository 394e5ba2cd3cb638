import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { invoke } from "../ipc/invoke";
import { LocalModelPanel } from "./LocalModelPanel";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

let root: Root;
let host: HTMLDivElement;
let finishDownload: (failure: unknown) => void;
beforeEach(() => {
  setLocale("en");
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.stubGlobal(
    "EventSource",
    class {
      addEventListener() {}
      removeEventListener() {}
      close() {}
    },
  );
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
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
});

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

describe("the speech model download", () => {
  it("names its progress bar, and says a damaged download in words", async () => {
    await act(async () => root.render(<LocalModelPanel />));
    await settle();
    const download = [...host.querySelectorAll("button")].find((b) => b.textContent === "Download")!;
    await act(async () => download.click());
    const bar = host.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute("aria-label")).toBe("Downloading Base (multilingual)");

    await act(async () => finishDownload(`model checksum mismatch (expected ${"a".repeat(64)}, got ${"b".repeat(64)}); the file was discarded`));
    await settle();
    expect(host.querySelector(".tr-error")?.textContent).toBe("The model download failed: The download was damaged; try again.");
  });
});
