import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The client keeps per-page singletons (session, event stream), so every test
// sets the address first and then loads a fresh copy of the modules.
async function loadIpc(address = "/?token=t0k3n&window=main") {
  window.history.replaceState(null, "", address);
  vi.resetModules();
  return import("./index");
}

type FetchCall = { url: string; init: RequestInit };

function stubFetch(answer: () => Response | Promise<Response>) {
  const calls: FetchCall[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return answer();
    }),
  );
  return calls;
}

const json = (value: unknown, status = 200) => () => new Response(JSON.stringify(value), { status });

class FakeEventSource {
  static instances: FakeEventSource[] = [];
  private listeners = new Map<string, Set<(e: MessageEvent) => void>>();
  added: string[] = [];

  constructor(readonly url: string) {
    FakeEventSource.instances.push(this);
  }
  addEventListener(type: string, fn: (e: MessageEvent) => void) {
    this.added.push(type);
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(fn);
  }
  removeEventListener(type: string, fn: (e: MessageEvent) => void) {
    this.listeners.get(type)?.delete(fn);
  }
  fire(type: string, data?: string) {
    for (const fn of [...(this.listeners.get(type) ?? [])]) fn(new MessageEvent(type, { data }));
  }
}

beforeEach(() => {
  window.sessionStorage.clear();
  FakeEventSource.instances = [];
  vi.stubGlobal("EventSource", FakeEventSource);
});

afterEach(() => {
  window.history.replaceState(null, "", "/");
});

describe("session", () => {
  it("takes token and window from the address, keeps them for the tab and cleans the address", async () => {
    const calls = stubFetch(json("1.8.3"));
    const ipc = await loadIpc("/index.html?lang=es&token=abc123&window=widget#/widget");
    await ipc.invoke("get_app_version");

    expect(window.location.pathname + window.location.search + window.location.hash).toBe(
      "/index.html?lang=es#/widget",
    );
    expect(window.sessionStorage.getItem("parlova.ipc.token")).toBe("abc123");
    expect(window.sessionStorage.getItem("parlova.ipc.window")).toBe("widget");
    const headers = new Headers(calls[0]!.init.headers);
    expect(headers.get("X-Parlova-Token")).toBe("abc123");
    expect(headers.get("X-Parlova-Window")).toBe("widget");
  });

  it("survives a reload whose address no longer carries the token", async () => {
    const calls = stubFetch(json(null));
    await (await loadIpc("/?token=first&window=widget#/widget")).invoke("a");
    // reload: same tab storage, clean address
    await (await loadIpc("/#/widget")).invoke("b");

    const headers = new Headers(calls[1]!.init.headers);
    expect(headers.get("X-Parlova-Token")).toBe("first");
    expect(headers.get("X-Parlova-Window")).toBe("widget");
  });

  it.each([
    ["reload", true],
    ["navigate", false],
    ["back_forward", false], // a duplicated tab copies the storage but is a page of its own
  ])("a %s keeps the tab's page id: %s", async (type, kept) => {
    const navigation = vi.spyOn(performance, "getEntriesByType");
    navigation.mockReturnValue([]);
    const first = (await loadIpc()).pageIdentity();
    navigation.mockReturnValue([{ type } as PerformanceNavigationTiming]);
    const next = (await loadIpc()).pageIdentity();
    navigation.mockRestore();

    expect(next.pageId === first.pageId).toBe(kept);
    expect(next.loadId).not.toBe(first.loadId);
    expect(first.pageId).toMatch(/^[0-9a-f]{32}$/);
  });

  it.each([
    ["/?token=x", "main"],
    ["/?token=x#/", "main"],
    ["/?token=x#/widget", "widget"],
    ["/?token=x#/widgets", "main"],
    ["/?token=x&window=main#/widget", "main"],
    ["/?token=x&window=other", "other"],
  ])("window label for %s is %s", async (address, label) => {
    const calls = stubFetch(json(null));
    await (await loadIpc(address)).invoke("x");
    expect(new Headers(calls[0]!.init.headers).get("X-Parlova-Window")).toBe(label);
  });
});

describe("invoke", () => {
  it("POSTs the JSON arguments to the command's address with the session headers", async () => {
    const calls = stubFetch(json(null));
    const { invoke } = await loadIpc();
    await invoke("rename_recording", { id: "r1", newTitle: "Weekly" });
    await invoke("plugin:window|start_dragging");

    expect(calls[0]!.url).toBe("/ipc/rename_recording");
    expect(calls[0]!.init.method).toBe("POST");
    expect(calls[0]!.init.body).toBe('{"id":"r1","newTitle":"Weekly"}');
    const headers = new Headers(calls[0]!.init.headers);
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(headers.get("X-Parlova-Token")).toBe("t0k3n");
    expect(headers.get("X-Parlova-Window")).toBe("main");

    expect(calls[1]!.url).toBe("/ipc/plugin%3Awindow%7Cstart_dragging");
    expect(calls[1]!.init.body).toBe("{}");
  });

  it("sends a byte payload as is, with its own headers, instead of JSON", async () => {
    const calls = stubFetch(json([]));
    const { invoke } = await loadIpc();
    const pcm = new Uint8Array([1, 0, 255, 127]);
    await invoke("local_stt_transcribe_pcm", undefined, {
      body: pcm,
      headers: { "x-language": "es", "content-type": "text/plain" },
    });

    expect(calls[0]!.init.body).toBe(pcm);
    const headers = new Headers(calls[0]!.init.headers);
    expect(headers.get("Content-Type")).toBe("application/octet-stream");
    expect(headers.get("x-language")).toBe("es");
    expect(headers.get("X-Parlova-Token")).toBe("t0k3n");
  });

  const captureError = {
    captureId: "c1",
    phase: "start",
    code: "device",
    recoverable: false,
    message: "no output device",
  };

  it.each([
    ["null result", json(null), null],
    ["string result", json("1.8.3"), "1.8.3"],
    ["object result", json({ isRecording: true }), { isRecording: true }],
    ["empty body", () => new Response("", { status: 200 }), null],
  ])("resolves with the %s", async (_, answer, expected) => {
    stubFetch(answer);
    const { invoke } = await loadIpc();
    await expect(invoke("x")).resolves.toEqual(expected);
  });

  it.each([
    ["400 with a text", json("Command load_recording not found", 400), "Command load_recording not found"],
    ["403 with a text", json("Command plugin:shell|execute not allowed by ACL", 403), "Command plugin:shell|execute not allowed by ACL"],
    ["404 with a text", json("Command x not found", 404), "Command x not found"],
    ["400 with an object", json(captureError, 400), captureError],
  ])("rejects %s with the value exactly as sent", async (_, answer, expected) => {
    stubFetch(answer);
    const { invoke } = await loadIpc();
    const error = await invoke("x").then(
      () => "resolved",
      (e: unknown) => e,
    );
    expect(error).toEqual(expected);
    expect(error).not.toBeInstanceOf(Error);
  });

  it.each([
    ["401", () => new Response("", { status: 401 }), /token/],
    ["a failed connection", () => Promise.reject(new TypeError("Failed to fetch")), /could not be reached.*Failed to fetch/],
    ["a 200 that is not JSON", () => new Response("<html>", { status: 200 }), /malformed/],
    ["a 500 that is not JSON", () => new Response("boom", { status: 500 }), /HTTP 500: boom/],
  ])("rejects %s with a descriptive string", async (_, answer, pattern) => {
    stubFetch(answer);
    const { invoke } = await loadIpc();
    const error = await invoke("x").catch((e: unknown) => e);
    expect(typeof error).toBe("string");
    expect(error).toMatch(pattern);
  });
});

describe("emit", () => {
  it.each([
    ["global-record-toggle", undefined, "null"],
    ["theme:change", "dark", '"dark"'],
  ])("POSTs %s with its JSON payload", async (event, payload, body) => {
    const calls = stubFetch(json(null));
    const { emit } = await loadIpc();
    await emit(event, payload);

    expect(calls[0]!.url).toBe(`/emit/${encodeURIComponent(event)}`);
    expect(calls[0]!.init.body).toBe(body);
    const headers = new Headers(calls[0]!.init.headers);
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(headers.get("X-Parlova-Token")).toBe("t0k3n");
    expect(headers.get("X-Parlova-Window")).toBe("main");
  });

  it("rejects with the core's error value", async () => {
    stubFetch(json("event name refused", 400));
    const { emit } = await loadIpc();
    await expect(emit("x")).rejects.toBe("event name refused");
  });
});

describe("listen", () => {
  it("shares one event stream between all listeners of the page", async () => {
    const { listen } = await loadIpc("/?token=abc&window=widget#/widget");
    const first = listen("recording:mirror", () => {});
    FakeEventSource.instances[0]!.fire("open");
    await first;
    await listen("coach:mirror", () => {});
    await listen("recording:mirror", () => {});

    expect(FakeEventSource.instances).toHaveLength(1);
    const source = FakeEventSource.instances[0]!;
    const url = new URL(source.url, window.location.origin);
    expect(url.pathname).toBe("/events");
    expect(url.searchParams.get("token")).toBe("abc");
    expect(url.searchParams.get("window")).toBe("widget");
    expect(url.searchParams.get("load")).toMatch(/^[0-9a-f]{32}$/);
    expect(source.added.filter((t) => t === "recording:mirror")).toHaveLength(1);
  });

  it("delivers parsed payloads until the handler is removed", async () => {
    const { listen } = await loadIpc();
    const seen: Array<[string, unknown]> = [];
    const kept: unknown[] = [];
    const pending = listen<{ duration: number }>("recording:mirror", (e) => seen.push([e.event, e.payload]));
    const source = FakeEventSource.instances[0]!;
    source.fire("open");
    const unlisten = await pending;
    await listen("recording:mirror", (e) => kept.push(e.payload));

    source.fire("recording:mirror", '{"duration":3.5}');
    source.fire("coach:mirror", "[]");
    unlisten();
    source.fire("recording:mirror", '{"duration":4}');

    expect(seen).toEqual([["recording:mirror", { duration: 3.5 }]]);
    expect(kept).toEqual([{ duration: 3.5 }, { duration: 4 }]);
  });

  it("keeps delivering to other handlers when one throws", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { listen } = await loadIpc();
    const seen: unknown[] = [];
    const pending = listen("theme:change", () => {
      throw new Error("bad handler");
    });
    FakeEventSource.instances[0]!.fire("open");
    await pending;
    await listen("theme:change", (e) => seen.push(e.payload));

    FakeEventSource.instances[0]!.fire("theme:change", '"dark"');
    expect(seen).toEqual(["dark"]);
  });

  it("resolves even when the core cannot be reached", async () => {
    const { listen } = await loadIpc();
    const pending = listen("recording:mirror", () => {});
    FakeEventSource.instances[0]!.fire("error");
    await expect(pending).resolves.toBeTypeOf("function");
  });
});

describe("platform", () => {
  it.each([
    ["hideWindow", (p: typeof import("./platform")) => p.hideWindow(), "plugin%3Awindow%7Chide", "{}"],
    ["setWindowSize", (p: typeof import("./platform")) => p.setWindowSize(300, 132), "plugin%3Awindow%7Cset_size", '{"width":300,"height":132}'],
    ["openUrl", (p: typeof import("./platform")) => p.openUrl("https://example.org/"), "plugin%3Ashell%7Copen", '{"url":"https://example.org/"}'],
  ])("%s calls the host and ignores its refusal", async (_, call, path, body) => {
    const calls = stubFetch(json("Command not allowed by ACL", 403));
    const { platform } = await loadIpc();
    await expect(call(platform)).resolves.toBeUndefined();
    expect(calls[0]!.url).toBe(`/ipc/${path}`);
    expect(calls[0]!.init.body).toBe(body);
  });

  it.each([
    ["startDragging", (p: typeof import("./platform")) => p.startDragging(), "plugin%3Awindow%7Cstart_dragging", "{}"],
    ["showWindow", (p: typeof import("./platform")) => p.showWindow("main"), "plugin%3Awindow%7Cshow", '{"label":"main"}'],
    ["openFileDialog", (p: typeof import("./platform")) => p.openFileDialog([{ name: "Audio", extensions: ["wav"] }]), "plugin%3Adialog%7Copen", '{"options":{"multiple":false,"directory":false,"filters":[{"name":"Audio","extensions":["wav"]}]}}'],
  ])("%s passes the host's refusal on, for callers that fall back", async (_, call, path, body) => {
    const calls = stubFetch(json("no dialog in headless mode", 400));
    const { platform } = await loadIpc();
    await expect(call(platform)).rejects.toBe("no dialog in headless mode");
    expect(calls[0]!.url).toBe(`/ipc/${path}`);
    expect(calls[0]!.init.body).toBe(body);
  });

  it.each([
    ["a path", "/home/u/talk.mp3", "/home/u/talk.mp3"],
    ["a list of paths", ["/home/u/a.wav"], "/home/u/a.wav"],
    ["nothing chosen", null, null],
  ])("openFileDialog reads %s", async (_, answer, chosen) => {
    stubFetch(json(answer));
    const { platform } = await loadIpc();
    await expect(platform.openFileDialog([])).resolves.toBe(chosen);
  });
});
