import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { AudioGraph, type AudioGraphEnvironment } from "./audioGraph";

/** A node that only remembers what it is connected to. */
function node() {
  return { connect: vi.fn((next: unknown) => next), disconnect: vi.fn(), gain: { value: 1 } };
}

/** An audio context with just what the graph uses; it counts how it is started and stopped. */
class FakeContext {
  state: AudioContextState = "suspended";
  currentTime = 0;
  readonly calls: string[] = [];
  readonly audioWorklet = { addModule: vi.fn(async () => {}) };
  createMediaStreamDestination = () => ({ ...node(), stream: { getTracks: () => [] } });
  createGain = node;
  createMediaStreamSource = vi.fn(node);
  createAnalyser = () => ({ ...node(), fftSize: 0, smoothingTimeConstant: 0, frequencyBinCount: 256 });
  async resume() {
    this.calls.push("resume");
    this.state = "running";
  }
  async suspend() {
    this.calls.push("suspend");
    this.state = "suspended";
  }
  async close() {
    this.calls.push("close");
    this.state = "closed";
  }
}

class FakeWorkletNode {
  readonly port = { onmessage: null as unknown, postMessage: vi.fn(), close: vi.fn() };
  connect = vi.fn((next: unknown) => next);
  disconnect = vi.fn();
}

function micStream() {
  const track = { stop: vi.fn(), addEventListener: vi.fn(), removeEventListener: vi.fn() };
  return { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
}

function setup() {
  const contexts: FakeContext[] = [];
  const frames: Array<{ release: ReturnType<typeof vi.fn>; getUserMedia: ReturnType<typeof vi.fn> }> = [];
  const env: AudioGraphEnvironment = {
    mediaDevices: { getUserMedia: vi.fn(async () => micStream()) },
    microphoneFrame: () => {
      const frame = { release: vi.fn(), getUserMedia: vi.fn(async () => micStream()) };
      frames.push(frame);
      return { mediaDevices: { getUserMedia: frame.getUserMedia }, release: frame.release };
    },
    createContext: () => {
      const context = new FakeContext();
      contexts.push(context);
      return context as unknown as AudioContext;
    },
    systemAudio: {
      start: vi.fn(async () => null),
      stop: vi.fn(async () => null),
      onInfo: vi.fn(async () => () => {}),
      onChunk: vi.fn(async () => () => {}),
      onError: vi.fn(async () => () => {}),
    },
    storedMicId: () => null,
  };
  const graph = new AudioGraph(env, { onModeChange: () => {}, onTeardown: () => {} });
  return { graph, env, contexts, frames };
}

async function record(graph: AudioGraph) {
  const mic = await graph.openMicrophone();
  await graph.buildAudioGraph(mic, () => {});
  await graph.closeAudioSources();
}

describe("the audio graph across recordings", () => {
  beforeEach(() => {
    setLocale("en");
    vi.stubGlobal("AudioWorkletNode", FakeWorkletNode);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("keeps one context for the page, resting between recordings and running again at each start", async () => {
    const { graph, contexts } = setup();
    await record(graph);
    await record(graph);
    await record(graph);
    expect(contexts).toHaveLength(1);
    const [context] = contexts;
    expect(context!.calls).toEqual(["resume", "suspend", "resume", "suspend", "resume", "suspend"]);
    // Its worklets load once.
    expect(context!.audioWorklet.addModule).toHaveBeenCalledTimes(2);

    await graph.dispose();
    expect(context!.calls.at(-1)).toBe("close");
  });

  it("asks for the microphone first from the page, then from a frame of its own each time, letting the frame go with the recording", async () => {
    const { graph, env, frames } = setup();
    await record(graph);
    expect(env.mediaDevices!.getUserMedia).toHaveBeenCalledTimes(1);
    expect(frames).toHaveLength(0);
    await record(graph);
    await record(graph);
    expect(env.mediaDevices!.getUserMedia).toHaveBeenCalledTimes(1);
    expect(frames).toHaveLength(2);
    for (const frame of frames) {
      expect(frame.getUserMedia).toHaveBeenCalledTimes(1);
      expect(frame.release).toHaveBeenCalledTimes(1);
    }
  });

  it("never touches a context again once the sound server left it: a new one serves the next recording", async () => {
    const { graph, contexts } = setup();
    await record(graph);
    graph.soundServerChanged(false);
    graph.soundServerChanged(true);
    await record(graph);
    expect(contexts).toHaveLength(2);
    expect(contexts[0]!.calls).toEqual(["resume", "suspend"]);
    expect(contexts[1]!.calls).toEqual(["resume", "suspend"]);
    // Told the server is there (as at every page load) without its having left: the context stays.
    graph.soundServerChanged(true);
    await record(graph);
    expect(contexts).toHaveLength(2);
  });

  it("makes a new context only when the old one was closed", async () => {
    const { graph, contexts } = setup();
    await record(graph);
    contexts[0]!.state = "closed";
    await record(graph);
    expect(contexts).toHaveLength(2);
  });
});
