import { describe, expect, it, vi } from "vitest";
import type { LocalSttStatus } from "../ipc";
import { setLocale, t } from "../i18n/i18n";
import { buildSocketTarget, buildStreamQuery, LiveTranscriptionSocket, wordsToUtterances, type LiveDeps, type LiveTranscriptionOptions } from "./liveSocket";

/** A WebSocket double: records what is sent and lets the test drive its events. */
class FakeSocket extends EventTarget {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static all: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  binaryType = "blob";
  sent: (string | ArrayBuffer)[] = [];
  closeCalls = 0;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    super();
    FakeSocket.all.push(this);
  }
  send(data: string | ArrayBuffer) {
    this.sent.push(data);
  }
  close() {
    this.closeCalls++;
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.dispatchEvent(new Event("open"));
  }
  message(data: unknown) {
    this.dispatchEvent(new MessageEvent("message", { data: typeof data === "string" ? data : JSON.stringify(data) }));
  }
  serverClose(code: number, reason = "", wasClean = true) {
    this.readyState = FakeSocket.CLOSED;
    const e = new Event("close") as Event & { code: number; reason: string; wasClean: boolean };
    Object.assign(e, { code, reason, wasClean });
    this.dispatchEvent(e);
  }
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

const credits = (balance_mc: number, cloud_paused = false) => ({ balance_mc, cloud_paused });

function setup(options: Partial<LiveTranscriptionOptions>, deps: Partial<LiveDeps> = {}) {
  FakeSocket.all = [];
  const calls: string[] = [];
  const cb = (name: string) => (...args: unknown[]) => calls.push(args.length ? `${name}:${JSON.stringify(args[0])}` : name);
  const opts: LiveTranscriptionOptions = {
    language: "es",
    model: "nova-3",
    onConnected: cb("connected"),
    onDisconnected: cb("disconnected"),
    onError: cb("error"),
    onInterimTranscript: cb("interim"),
    onFinalTranscript: cb("final"),
    onUtterance: cb("utterance"),
    onCreditsExhausted: cb("exhausted"),
    onCloudError: cb("cloudError"),
    ...options,
  };
  const timers: (() => void)[] = [];
  const full: LiveDeps = {
    WebSocket: FakeSocket as unknown as typeof WebSocket,
    endpoints: async () => ({ cloud: "ws://127.0.0.1:9/v1/stt/stream", deepgram: "ws://127.0.0.1:8/v1/listen" }),
    getDeviceToken: async () => "tok",
    preflightStream: async () => null,
    getCredits: async () => ({ ...credits(5000) }),
    localStatus: async () => ({ engineAvailable: true, activeModel: "base", tier: "base", models: [] }) as LocalSttStatus,
    transcribeWindow: async () => [],
    setInterval: () => 1,
    clearInterval: () => {},
    setTimeout: (fn) => timers.push(fn),
    ...deps,
  };
  const socket = new LiveTranscriptionSocket(() => opts, full);
  return { socket, calls, timers, opts };
}

const block = (bytes = 9600) => new ArrayBuffer(bytes);

describe("stream parameters", () => {
  it("builds the same thirteen parameters in order, and the target with its subprotocols", () => {
    expect(Object.keys(buildStreamQuery({}))).toEqual([
      "encoding", "sample_rate", "channels", "model", "language", "diarize", "smart_format",
      "interim_results", "utterance_end_ms", "endpointing", "vad_events", "punctuate", "no_delay",
    ]);
    const target = buildSocketTarget("own", { cloud: "wss://c/v1/stt/stream", deepgram: "wss://d/v1/listen" }, { language: "pt BR" }, "key");
    expect(target.url).toBe(
      "wss://d/v1/listen?encoding=linear16&sample_rate=48000&channels=1&model=nova-3&language=pt+BR&diarize=true&smart_format=true&interim_results=true&utterance_end_ms=1000&endpointing=300&vad_events=true&punctuate=true&no_delay=true",
    );
    expect(target.protocols).toEqual(["token", "key"]);
  });

  it("turns words into speaker runs", () => {
    const w = (word: string, speaker: number, start: number, end: number) => ({ word, speaker, start, end });
    expect(wordsToUtterances([w("a", 0, 0, 1), w("b", 0, 1, 2), w("c", 1, 2.5, 3), w("d", 0, 3.5, 4)])).toEqual([
      { speaker: 0, transcript: "a b", start: 0, end: 2.5 },
      { speaker: 1, transcript: "c", start: 2.5, end: 3.5 },
      { speaker: 0, transcript: "d", start: 3.5, end: 4 },
    ]);
    expect(wordsToUtterances([{ word: "x" }])).toEqual([{ speaker: 0, transcript: "x", start: 0, end: 0 }]);
  });
});

describe("the cloud socket", () => {
  it("queues audio while authorising and flushes it in order on open", async () => {
    const { socket, calls } = setup({ provider: "cloud" });
    socket.connect();
    const blocks = [block(), block(), block(100)];
    for (const b of blocks) socket.sendAudioChunk(b);
    await flush();
    const ws = FakeSocket.all[0];
    expect(ws.url.startsWith("ws://127.0.0.1:9/v1/stt/stream?encoding=linear16")).toBe(true);
    expect(ws.protocols).toEqual(["token", "tok"]);
    ws.open();
    expect(ws.sent).toEqual(blocks);
    socket.sendAudioChunk(blocks[0]);
    expect(ws.sent.length).toBe(4);
    expect(calls).toEqual(["connected"]);
  });

  it("never queues more than 2 MiB", () => {
    const { socket } = setup({ provider: "own", apiKey: "" });
    for (let i = 0; i < 219; i++) socket.sendAudioChunk(block());
    socket.sendAudioChunk(block(1000));
    socket.sendAudioChunk(block(3353)); // one byte more than is left
    const pending = (socket as unknown as { pending: ArrayBuffer[] }).pending;
    expect(pending.length).toBe(219);
    expect(pending.reduce((n, b) => n + b.byteLength, 0)).toBe(218 * 9600 + 1000);
  });

  it("reports exhaustion once for the notice and the close code, and reads results", async () => {
    const { socket, calls } = setup({ provider: "cloud" });
    socket.connect();
    await flush();
    const ws = FakeSocket.all[0];
    ws.open();
    ws.message({ type: "Results", is_final: false, channel: { alternatives: [{ transcript: "hol" }] } });
    ws.message({
      type: "Results",
      is_final: true,
      channel: { alternatives: [{ transcript: "Hola, qué tal.", words: [{ word: "hola", speaker: 1, start: 0.2, end: 0.5 }, { word: "qué", speaker: 1, start: 0.6, end: 0.7 }] }] },
    });
    ws.message({ type: "Results", is_final: true, channel: { alternatives: [{ transcript: "", words: [{ word: "x" }] }] } });
    ws.message("not json");
    ws.message({ type: "ParlovaCredits", event: "exhausted" });
    ws.serverClose(4402);
    expect(calls).toEqual([
      "connected",
      'interim:"hol"',
      'final:"Hola, qué tal."',
      'utterance:{"speaker":1,"transcript":"hola qué","start":0.2,"end":0.7}',
      "exhausted",
      "disconnected",
    ]);
  });

  it.each([
    ["preflight refuses", { preflightStream: async () => Promise.reject({ kind: "TooManyStreams" }) }, ['cloudError:"TooManyStreams"']],
    ["no credits", { preflightStream: async () => Promise.reject({ kind: "NoCredits" }) }, ["exhausted"]],
    ["no token", { getDeviceToken: async () => Promise.reject({ kind: "Unauthorized" }) }, ['cloudError:"Unauthorized"']],
    ["an unknown rejection", { getDeviceToken: async () => Promise.reject("boom") }, ['cloudError:"Server"']],
  ])("opens nothing when authorising fails: %s", async (_, deps, expected) => {
    const { socket, calls } = setup({ provider: "cloud" }, deps as Partial<LiveDeps>);
    socket.connect();
    await flush();
    expect(FakeSocket.all).toEqual([]);
    expect(calls).toEqual(expected);
  });

  it.each([
    ["a positive balance", { getCredits: async () => credits(5000) }, [`error:${JSON.stringify(t("live.fail.service", { service: "Parlova Cloud" }))}`]],
    ["an empty balance", { getCredits: async () => credits(0) }, ["exhausted"]],
    ["a paused cloud", { getCredits: async () => credits(5000, true) }, ['cloudError:"Paused"']],
  ])("asks why a socket never opened: %s", async (_, deps, expected) => {
    const { socket, calls } = setup({ provider: "cloud" }, deps as Partial<LiveDeps>);
    socket.connect();
    await flush();
    FakeSocket.all[0].serverClose(1006, "", false);
    await flush();
    expect(calls.filter((c) => c !== "disconnected")).toEqual(expected);
    expect(calls).toContain("disconnected");
  });

  it("says goodbye to an open socket and closes it 750 ms later at the latest", async () => {
    const { socket, timers } = setup({ provider: "cloud" });
    socket.connect();
    await flush();
    const ws = FakeSocket.all[0];
    ws.open();
    socket.disconnect();
    expect(ws.sent.at(-1)).toBe(JSON.stringify({ type: "CloseStream" }));
    expect(ws.closeCalls).toBe(0);
    timers.forEach((fn) => fn());
    expect(ws.closeCalls).toBe(1);
  });

  it("closes a socket that is still connecting at once, without a goodbye; late answers open nothing", async () => {
    const { socket } = setup({ provider: "cloud" });
    socket.connect();
    await flush();
    const ws = FakeSocket.all[0];
    socket.disconnect();
    expect(ws.closeCalls).toBe(1);
    expect(ws.sent).toEqual([]);

    let answer!: (token: string) => void;
    const late = setup({ provider: "cloud" }, { getDeviceToken: () => new Promise((r) => (answer = r)) });
    late.socket.connect();
    late.socket.disconnect();
    answer("tok");
    await flush();
    expect(FakeSocket.all).toEqual([]);
  });
});

describe("the Deepgram socket", () => {
  const said = (kind: string, service = "Deepgram") => `error:${JSON.stringify(t(`live.fail.${kind}`, { service }))}`;
  it.each([
    // provider, opened, code, reason, clean, online: what the user is told
    ["own", true, 1011, "overloaded", false, true, [said("service")]],
    ["own", true, 1011, "NET-0001", true, true, [said("service")]],
    ["own", true, 1001, "", true, true, [said("service")]],
    ["own", true, 4008, "", true, true, [said("service")]],
    ["own", true, 1006, "", false, true, [said("network")]],
    ["own", false, 1006, "", false, true, [said("key")]],
    ["own", false, 1006, "", false, false, [said("network")]],
    ["own", true, 1000, "", true, true, []],
    ["own", true, 1005, "", true, true, []],
    ["cloud", true, 1000, "", true, true, []],
    ["cloud", true, 1006, "", false, true, [said("network", "Parlova Cloud")]],
    ["cloud", true, 1011, "", false, true, [said("service", "Parlova Cloud")]],
    ["cloud", false, 1006, "", false, false, [said("network", "Parlova Cloud")]],
  ] as const)("%s socket, opened %s, close %i %j clean=%s online=%s", async (provider, opened, code, reason, clean, online, expected) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const onLine = vi.spyOn(navigator, "onLine", "get").mockReturnValue(online);
    try {
      const { socket, calls } = setup({ provider, apiKey: "dg" });
      socket.connect();
      await flush();
      const ws = FakeSocket.all[0];
      if (opened) ws.open();
      ws.message({ type: "ParlovaCredits", event: "exhausted" }); // only the cloud speaks of credits
      calls.splice(0);
      // A failing socket fires its error event before the close: one sentence for both.
      if (!clean) ws.dispatchEvent(new Event("error"));
      ws.serverClose(code, reason, clean);
      await flush();
      expect(calls.filter((c) => c !== "exhausted")).toEqual([...expected, "disconnected"]);
      // No code, no English service words on the screen's side; the code goes to the console.
      for (const c of calls) expect(c).not.toMatch(/WebSocket|\d{4}/);
      if (expected.length > 0) expect(warn.mock.calls.flat().join(" ")).toContain(String(code));
    } finally {
      warn.mockRestore();
      onLine.mockRestore();
    }
  });

  it("says it in the interface language", async () => {
    await setLocale("es");
    try {
      const { socket, calls } = setup({ provider: "own", apiKey: "dg" });
      socket.connect();
      await flush();
      vi.spyOn(console, "warn").mockImplementation(() => {});
      FakeSocket.all[0].serverClose(1006, "", false);
      expect(calls[0]).toContain("rechazó la conexión");
    } finally {
      vi.restoreAllMocks();
      await setLocale("en");
    }
  });

  it("does not open without a key", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { socket, calls } = setup({ provider: "own", apiKey: "" });
    socket.connect();
    await flush();
    expect(FakeSocket.all).toEqual([]);
    expect(calls).toEqual([]);
    expect(warn).toHaveBeenCalledWith("[Deepgram] connect() called but apiKey is empty");
  });
});

describe("the local provider", () => {
  it("says what is missing instead of starting without a model", async () => {
    const { socket, calls } = setup(
      { provider: "local" },
      { localStatus: async () => ({ engineAvailable: true, activeModel: null, tier: "base", models: [] }) },
    );
    socket.connect();
    await flush();
    expect(calls).toEqual(['error:"Download a transcription model first: Settings > Transcription."']);
  });

  it("hands blocks to the transcriber and its texts on as speaker 0", async () => {
    const pushed: ArrayBuffer[] = [];
    let onText!: (x: { text: string; start: number; end: number }) => void;
    const { socket, calls } = setup(
      { provider: "local" },
      {
        createLocal: (opts) => {
          onText = opts.onText;
          return { push: (b: ArrayBuffer) => pushed.push(b), stop: async () => {} };
        },
      },
    );
    socket.connect();
    socket.sendAudioChunk(block(10));
    await flush();
    socket.sendAudioChunk(block(20));
    expect(pushed.map((b) => b.byteLength)).toEqual([10, 20]);
    onText({ text: "hola", start: 1, end: 2 });
    socket.disconnect();
    await flush();
    expect(calls).toEqual(["connected", 'final:"hola"', 'utterance:{"speaker":0,"transcript":"hola","start":1,"end":2}', "disconnected"]);
  });
});

describe("the last words", () => {
  it("come in before disconnect resolves: the local final pass and a service's results before it closes", async () => {
    let onText!: (x: { text: string; start: number; end: number }) => void;
    let finishPass!: () => void;
    const local = setup(
      { provider: "local" },
      {
        createLocal: (opts) => {
          onText = opts.onText;
          return { push: () => {}, stop: () => new Promise<void>((resolve) => (finishPass = resolve)) };
        },
      },
    );
    local.socket.connect();
    await flush();
    let done = false;
    const ended = local.socket.disconnect().then(() => (done = true));
    await flush();
    expect(done).toBe(false);
    onText({ text: "adiós", start: 3, end: 4 });
    finishPass();
    await ended;
    expect(local.calls).toContain('final:"adiós"');

    const cloud = setup({ provider: "cloud" });
    cloud.socket.connect();
    await flush();
    const ws = FakeSocket.all[0];
    ws.open();
    let closed = false;
    const goodbye = cloud.socket.disconnect().then(() => (closed = true));
    ws.message({ type: "Results", is_final: true, channel: { alternatives: [{ transcript: "last", words: [] }] } });
    await flush();
    expect(closed).toBe(false);
    ws.serverClose(1000);
    await goodbye;
    expect(cloud.calls).toContain('final:"last"');

    // A service that never closes is closed after the grace period, and that is the end.
    const silent = setup({ provider: "cloud" });
    silent.socket.connect();
    await flush();
    FakeSocket.all[0].open();
    const given = silent.socket.disconnect();
    silent.timers.forEach((fn) => fn());
    await given;
  });
});
