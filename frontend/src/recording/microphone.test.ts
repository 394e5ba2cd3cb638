import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import { AudioGraph, MIC_ANSWER_MS, type AudioGraphEnvironment } from "./audioGraph";

/** A microphone request the test answers when it likes. */
function heldMicrophone() {
  const requests: Array<{ resolve: (s: MediaStream) => void; reject: (e: unknown) => void }> = [];
  const getUserMedia = vi.fn(
    () => new Promise<MediaStream>((resolve, reject) => requests.push({ resolve, reject })),
  );
  return { requests, getUserMedia };
}

function stream() {
  const track = { stop: vi.fn(), addEventListener: vi.fn(), removeEventListener: vi.fn() };
  return { track, stream: { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream };
}

function graph(getUserMedia: AudioGraphEnvironment["mediaDevices"], storedMicId: string | null = null) {
  const env = {
    mediaDevices: getUserMedia,
    createContext: () => {
      throw new Error("no audio context in this test");
    },
    systemAudio: {} as AudioGraphEnvironment["systemAudio"],
    storedMicId: () => storedMicId,
  } satisfies AudioGraphEnvironment;
  return new AudioGraph(env, { onModeChange: () => {}, onTeardown: () => {} });
}

describe("opening the microphone", () => {
  beforeEach(() => {
    setLocale("en");
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("takes a microphone that answers in time", async () => {
    const mic = heldMicrophone();
    const g = graph({ getUserMedia: mic.getUserMedia });
    const opening = g.openMicrophone();
    await vi.advanceTimersByTimeAsync(MIC_ANSWER_MS - 100);
    const { stream: s, track } = stream();
    mic.requests[0]!.resolve(s);
    await expect(opening).resolves.toBe(s);
    expect(g.micActive).toBe(true);
    expect(g.micProblem).toBeNull();
    await vi.advanceTimersByTimeAsync(MIC_ANSWER_MS);
    expect(track.stop).not.toHaveBeenCalled();
  });

  it.each([
    ["the default microphone", null],
    ["the chosen microphone, without a second wait for the default", "usb-mic"],
  ])("gives up on %s when it does not answer, and closes it when it answers late", async (_, storedMicId) => {
    const mic = heldMicrophone();
    const g = graph({ getUserMedia: mic.getUserMedia }, storedMicId);
    const opening = g.openMicrophone();
    await vi.advanceTimersByTimeAsync(MIC_ANSWER_MS - 1);
    let settled = false;
    void opening.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(opening).resolves.toBeNull();
    expect(g.micActive).toBe(false);
    expect(g.micProblem).toBe(t("ar.micNoAnswer"));
    expect(mic.getUserMedia).toHaveBeenCalledTimes(1);

    // Nothing records it: a stream that comes now is closed at once.
    const { stream: late, track } = stream();
    mic.requests[0]!.resolve(late);
    await vi.advanceTimersByTimeAsync(0);
    expect(track.stop).toHaveBeenCalledTimes(1);
  });

  it("still says why when the microphone refuses in time", async () => {
    const mic = heldMicrophone();
    const g = graph({ getUserMedia: mic.getUserMedia });
    const opening = g.openMicrophone();
    mic.requests[0]!.reject(Object.assign(new Error("denied"), { name: "NotAllowedError" }));
    await expect(opening).resolves.toBeNull();
    expect(g.micProblem).toBe(t("err.micDenied"));
  });
});
