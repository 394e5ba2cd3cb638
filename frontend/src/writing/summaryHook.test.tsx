import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import type { Recording } from "../ipc";
import { invoke } from "../ipc/invoke";
import { rootForEachTest, settle } from "../testing/dom";
import type { CloudCreditsState } from "../transcription/credits";
import { effectiveTranscription } from "../transcription/dispatch";
import { useSummaryFlow } from "./useSummaryFlow";

// The summary dialog as the main screen has it: the hook it uses, over a double of the core's
// commands, so that what the hook hands its controller (or leaves out) is what runs.

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

beforeEach(() => {
  setLocale("en");
  vi.mocked(invoke).mockReset();
});

const bare: Recording = {
  id: "r1",
  title: "Weekly",
  date: "2026-03-01T10:00:00Z",
  duration: 60,
  filePath: "/rec/r1.wav",
  size: 1000,
  transcription: null,
  utterances: [],
};

describe("the summary dialog's own transcription step", () => {
  const at = rootForEachTest();

  it("asks again whether a device token is held when the cloud did not accept this device", async () => {
    const asked: string[] = [];
    vi.mocked(invoke).mockImplementation((async (command: string) => {
      asked.push(command);
      // The core's answers arrive a moment later, as over the bridge.
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (command === "transcribe_audio_cloud") throw { kind: "Unauthorized" };
      if (command === "cloud_token_status") return { held: false, file: "/home/ana/.local/share/Parlova/device_token" };
      return null;
    }) as typeof invoke);
    const credits = { refresh: vi.fn(async () => {}), markExhausted: vi.fn(), markPaused: vi.fn() } as unknown as CloudCreditsState;
    let flow!: ReturnType<typeof useSummaryFlow>;
    function Harness() {
      flow = useSummaryFlow({
        settings: {},
        recordings: [bare],
        effective: effectiveTranscription({}, { provider: "cloud" }, ""),
        replaceRecording: vi.fn(),
        notify: vi.fn(),
        credits,
      });
      return flow.dialog;
    }
    await act(async () => at.root.render(<Harness />));

    await act(async () => flow.controller.open(bare));
    await act(() => flow.controller.request(bare));
    await settle();

    expect(flow.state.mode).toBe("error");
    expect(asked.filter((c) => c === "transcribe_audio_cloud")).toHaveLength(1);
    expect(asked.indexOf("cloud_token_status")).toBeGreaterThan(asked.indexOf("transcribe_audio_cloud"));
  });
});
