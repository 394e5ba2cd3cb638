import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { invoke } from "../ipc/invoke";
import { rootForEachTest, settle, stubEventStream } from "../testing/dom";
import { LocalModelPanel } from "./LocalModelPanel";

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
