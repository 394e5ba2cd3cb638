import { cloudApi, localSttApi, type LiveEndpoints, type LocalSttStatus, type TranscriptSegment } from "../ipc";
import { t } from "../i18n/i18n";
import { normalizeCloudError, type CloudErrorKind } from "./cloudErrors";
import { LocalLiveTranscriber, type LocalLiveOptions } from "./localLive";

// Live transcription while a recording runs: the recording's 100 ms blocks go to the maker's
// cloud or to Deepgram over a WebSocket, or to the local transcriber; what comes back is an
// interim line, final texts and speaker runs, handed on through callbacks. Nothing here can
// stop the recording: every failure ends in a callback.
//
// Invariants: at most one socket or local transcriber is current; the connect generation
// makes any answer of an earlier `connect` (token, preflight, status) do nothing; blocks wait
// for the socket in order, never more than 2 MiB of them.

export type LiveProvider = "cloud" | "own" | "local";

export interface LiveUtterance {
  speaker: number;
  transcript: string;
  start: number;
  end: number;
}

export interface LiveTranscriptionOptions {
  provider?: LiveProvider;
  apiKey?: string;
  language?: string;
  model?: string;
  onConnected?: () => void;
  onDisconnected?: () => void;
  onError?: (message: string) => void;
  onInterimTranscript?: (text: string) => void;
  onFinalTranscript?: (text: string) => void;
  onUtterance?: (utterance: LiveUtterance) => void;
  onCreditsExhausted?: () => void;
  onCloudError?: (kind: CloudErrorKind) => void;
  onLocalLagging?: () => void;
  onLocalSkipped?: (span: { start: number; end: number }) => void;
}

export const PENDING_LIMIT = 2 * 1024 * 1024;
export const KEEP_ALIVE_MS = 8000;
export const CLOSE_GRACE_MS = 750;

/** The thirteen stream parameters, in order, for both services. */
export function buildStreamQuery(opts: Pick<LiveTranscriptionOptions, "model" | "language">): Record<string, string> {
  return {
    encoding: "linear16",
    sample_rate: "48000",
    channels: "1",
    model: opts.model || "nova-3",
    language: opts.language || "en",
    diarize: "true",
    smart_format: "true",
    interim_results: "true",
    utterance_end_ms: "1000",
    endpointing: "300",
    vad_events: "true",
    punctuate: "true",
    no_delay: "true",
  };
}

export function buildSocketTarget(
  provider: "cloud" | "own",
  endpoints: LiveEndpoints,
  opts: Pick<LiveTranscriptionOptions, "model" | "language">,
  secret: string,
): { url: string; protocols: string[] } {
  const base = provider === "cloud" ? endpoints.cloud : endpoints.deepgram;
  return { url: `${base}?${new URLSearchParams(buildStreamQuery(opts)).toString()}`, protocols: ["token", secret] };
}

interface Word {
  word?: unknown;
  speaker?: unknown;
  start?: unknown;
  end?: unknown;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The speaker runs of one final result's words. */
export function wordsToUtterances(words: Word[]): LiveUtterance[] {
  const out: LiveUtterance[] = [];
  let run: string[] = [];
  let speaker = 0;
  let start = 0;
  for (const w of words) {
    const sp = num(w.speaker);
    if (run.length > 0 && sp !== speaker) {
      out.push({ speaker, transcript: run.join(" "), start, end: num(w.start) });
      run = [];
    }
    if (run.length === 0) {
      speaker = sp;
      start = num(w.start);
    }
    run.push(typeof w.word === "string" ? w.word : String(w.word ?? ""));
  }
  if (run.length > 0) out.push({ speaker, transcript: run.join(" "), start, end: num(words[words.length - 1].end) });
  return out;
}

/** What the socket needs from the rest of the program; tests hand in doubles. */
export interface LiveDeps {
  WebSocket: typeof WebSocket;
  endpoints(): Promise<LiveEndpoints>;
  getDeviceToken(): Promise<string>;
  preflightStream(query: Record<string, string>): Promise<unknown>;
  getCredits(): Promise<{ balance_mc: number; cloud_paused: boolean }>;
  localStatus(): Promise<LocalSttStatus>;
  transcribeWindow(samples: Int16Array, language: string): Promise<TranscriptSegment[]>;
  createLocal?(opts: LocalLiveOptions): Pick<LocalLiveTranscriber, "push" | "stop">;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
}

let endpointsOnce: Promise<LiveEndpoints> | null = null;

export function defaultLiveDeps(): LiveDeps {
  return {
    WebSocket: globalThis.WebSocket,
    endpoints: () => {
      // Fixed for the life of the program; a failed read is asked again next time.
      endpointsOnce ??= cloudApi.liveEndpoints().catch((err: unknown) => {
        endpointsOnce = null;
        throw err;
      });
      return endpointsOnce;
    },
    getDeviceToken: cloudApi.getDeviceToken,
    preflightStream: cloudApi.preflightStream,
    getCredits: cloudApi.getCredits,
    localStatus: localSttApi.status,
    transcribeWindow: localSttApi.transcribeWindow,
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  };
}

/** What stopped live text, as the user can act on it: the connection, the key, or the service. */
export type LiveFailureKind = "network" | "key" | "service";

/**
 * How a socket's end reads. A browser tells nothing of a refused handshake (a wrong key, a
 * host out of reach: both close with 1006 before opening), so offline counts as the
 * network, and otherwise Deepgram's refusal as the key. Once open, an abnormal close (1006)
 * is a dropped connection, any other close the service's own doing.
 */
export function liveFailureKind(provider: "cloud" | "own", opened: boolean, code: number, online: boolean): LiveFailureKind {
  if (!online) return "network";
  if (!opened) return provider === "own" ? "key" : "service";
  return code === 1006 ? "network" : "service";
}

/** The sentence for a live failure of this kind, in the interface language. */
export function liveFailureText(kind: LiveFailureKind, provider: "cloud" | "own"): string {
  return t(`live.fail.${kind}`, { service: provider === "own" ? "Deepgram" : "Parlova Cloud" });
}

const isOnline = () => typeof navigator === "undefined" || navigator.onLine !== false;

function errorAsText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

export class LiveTranscriptionSocket {
  private socket: WebSocket | null = null;
  private local: Pick<LocalLiveTranscriber, "push" | "stop"> | null = null;
  private connected = false;
  private pending: ArrayBuffer[] = [];
  private pendingBytes = 0;
  private keepAlive: unknown = null;
  private generation = 0;

  constructor(
    private readonly options: () => LiveTranscriptionOptions,
    private readonly deps: LiveDeps = defaultLiveDeps(),
  ) {}

  get isConnected(): boolean {
    return this.connected;
  }

  connect(): void {
    if (this.socket && this.socket.readyState === this.deps.WebSocket.OPEN) return;
    const opts = this.options();
    const provider = opts.provider ?? "own";
    const generation = ++this.generation;
    const current = () => generation === this.generation;

    if (provider === "local") {
      this.deps.localStatus().then(
        (status) => {
          if (!current()) return;
          if (!status || status.engineAvailable !== true || status.activeModel == null) {
            this.options().onError?.(t(status?.engineAvailable === true ? "local.error.noModel" : "local.error.noEngine"));
            return;
          }
          this.startLocal();
        },
        (err: unknown) => {
          if (current()) this.options().onError?.(errorAsText(err));
        },
      );
      return;
    }

    if (provider === "cloud") {
      void (async () => {
        let token: string;
        try {
          token = await this.deps.getDeviceToken();
          await this.deps.preflightStream(buildStreamQuery(this.options()));
        } catch (err) {
          if (!current()) return;
          const { kind } = normalizeCloudError(err);
          if (kind === "NoCredits") this.options().onCreditsExhausted?.();
          else this.options().onCloudError?.(kind);
          return;
        }
        if (current()) await this.open("cloud", token, current);
      })();
      return;
    }

    const key = opts.apiKey ?? "";
    if (key === "") {
      console.warn("[Deepgram] connect() called but apiKey is empty");
      return;
    }
    void this.open("own", key, current);
  }

  /** Ends live text; resolves once its last words are in: the local final pass, or the service's results before it closes. */
  disconnect(): Promise<void> {
    this.generation++;
    let lastWords: Promise<void> = Promise.resolve();
    if (this.local) {
      const local = this.local;
      this.local = null;
      this.connected = false;
      lastWords = local
        .stop()
        .catch(() => {})
        .finally(() => this.options().onDisconnected?.());
    }
    this.stopKeepAlive();
    const socket = this.socket;
    this.socket = null;
    this.pending = [];
    this.pendingBytes = 0;
    if (!socket) return lastWords;
    if (socket.readyState !== this.deps.WebSocket.OPEN) {
      socket.close();
      return lastWords;
    }
    try {
      socket.send(JSON.stringify({ type: "CloseStream" }));
    } catch {
      // the close below still ends it
    }
    return new Promise<void>((resolve) => {
      let closed = false;
      // The service sends its last results before it closes; on the close, they are all in.
      const closeOnce = () => {
        if (closed) return;
        closed = true;
        try {
          socket.close();
        } catch {
          // already closed
        }
        resolve();
      };
      socket.addEventListener("close", closeOnce);
      this.deps.setTimeout(closeOnce, CLOSE_GRACE_MS);
    });
  }

  sendAudioChunk(block: ArrayBuffer): void {
    if (this.local) {
      this.local.push(block);
      return;
    }
    if (this.socket && this.socket.readyState === this.deps.WebSocket.OPEN) {
      this.socket.send(block);
      return;
    }
    if (this.pendingBytes + block.byteLength > PENDING_LIMIT) return;
    this.pending.push(block);
    this.pendingBytes += block.byteLength;
  }

  /** The main screen went away: no goodbye, just close. */
  dispose(): void {
    this.generation++;
    this.stopKeepAlive();
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    if (this.local) {
      const local = this.local;
      this.local = null;
      void local.stop().catch(() => {});
    }
  }

  private startLocal(): void {
    const opts: LocalLiveOptions = {
      language: this.options().language || "en",
      transcribe: (samples, language) => this.deps.transcribeWindow(samples, language),
      onText: ({ text, start, end }) => {
        const o = this.options();
        o.onFinalTranscript?.(text);
        o.onUtterance?.({ speaker: 0, transcript: text, start, end });
      },
      onError: (err) => {
        const message = errorAsText(err);
        this.options().onError?.(
          message.includes("local-stt:no-model")
            ? t("local.error.noModel")
            : message.includes("local-stt:wav-only")
              ? t("local.error.wavOnly")
              : message,
        );
      },
      onLagging: () => this.options().onLocalLagging?.(),
      onSkipped: (span) => this.options().onLocalSkipped?.(span),
    };
    const local = this.deps.createLocal ? this.deps.createLocal(opts) : new LocalLiveTranscriber(opts);
    this.local = local;
    this.connected = true;
    for (const block of this.pending) local.push(block);
    this.pending = [];
    this.pendingBytes = 0;
    this.options().onConnected?.();
  }

  private stopKeepAlive(): void {
    if (this.keepAlive !== null) this.deps.clearInterval(this.keepAlive);
    this.keepAlive = null;
  }

  private async open(provider: "cloud" | "own", secret: string, current: () => boolean): Promise<void> {
    let endpoints: LiveEndpoints;
    try {
      endpoints = await this.deps.endpoints();
    } catch (err) {
      if (current()) this.options().onError?.(errorAsText(err));
      return;
    }
    if (!current()) return;
    const opts = this.options();
    console.info("[Deepgram] Opening WebSocket...", { provider, model: opts.model || "nova-3", language: opts.language || "en" });
    const target = buildSocketTarget(provider, endpoints, opts, secret);
    const socket = new this.deps.WebSocket(target.url, target.protocols);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    let opened = false;
    let exhaustedReported = false;
    let pausedReported = false;
    const reportExhausted = () => {
      if (exhaustedReported) return;
      exhaustedReported = true;
      this.options().onCreditsExhausted?.();
    };
    const reportPaused = () => {
      if (pausedReported) return;
      pausedReported = true;
      this.options().onCloudError?.("Paused");
    };

    socket.addEventListener("open", () => {
      opened = true;
      if (this.socket !== socket) return;
      this.connected = true;
      console.info(`[Deepgram] WebSocket OPEN — flushing ${this.pending.length} buffered chunks (${this.pendingBytes} bytes)`);
      for (const block of this.pending) socket.send(block);
      this.pending = [];
      this.pendingBytes = 0;
      this.options().onConnected?.();
      this.stopKeepAlive();
      this.keepAlive = this.deps.setInterval(() => {
        if (socket.readyState === this.deps.WebSocket.OPEN) socket.send(JSON.stringify({ type: "KeepAlive" }));
      }, KEEP_ALIVE_MS);
    });

    socket.addEventListener("message", (event: MessageEvent) => {
      if (typeof event.data !== "string") return;
      let msg: Record<string, unknown>;
      try {
        const parsed: unknown = JSON.parse(event.data);
        if (typeof parsed !== "object" || parsed === null) return;
        msg = parsed as Record<string, unknown>;
      } catch {
        return;
      }
      if (provider === "cloud" && msg.type === "ParlovaCredits") {
        if (msg.event === "exhausted") reportExhausted();
        else if (msg.event === "paused") reportPaused();
        return;
      }
      if (msg.type !== "Results") return;
      const channel = msg.channel as { alternatives?: unknown } | undefined;
      const alt = Array.isArray(channel?.alternatives) ? (channel.alternatives[0] as Record<string, unknown> | undefined) : undefined;
      if (!alt) return;
      const transcript = typeof alt.transcript === "string" ? alt.transcript : "";
      if (transcript === "") return;
      const o = this.options();
      if (msg.is_final !== true) {
        o.onInterimTranscript?.(transcript);
        return;
      }
      o.onFinalTranscript?.(transcript);
      const words = Array.isArray(alt.words) ? (alt.words as Word[]) : [];
      if (words.length > 0 && o.onUtterance) for (const u of wordsToUtterances(words)) o.onUtterance(u);
    });

    // The close that follows says what happened, once.
    socket.addEventListener("error", (event) => console.warn("[Deepgram] WebSocket error event:", event));

    socket.addEventListener("close", (event: CloseEvent) => {
      console.info("[Deepgram] WebSocket CLOSED", { code: event.code, reason: event.reason, wasClean: event.wasClean });
      const finish = () => {
        if (this.socket === socket) {
          this.socket = null;
          this.connected = false;
          this.stopKeepAlive();
        } else if (this.socket === null) {
          this.connected = false;
        }
        this.options().onDisconnected?.();
      };
      // The code and the reason are for the console; the user gets what to do.
      const failed = (kind: LiveFailureKind) => {
        console.warn(`[Deepgram] live text ended (${kind}): close ${event.code}${event.reason ? `: ${event.reason}` : ""}`);
        this.options().onError?.(liveFailureText(kind, provider));
      };
      // Only a normal close (1000, or none given) ends live text as planned; a clean close
      // with another code (1011: the service's own fault) is a failure too.
      const normal = event.wasClean && (event.code === 1000 || event.code === 1005);
      if (provider === "own") {
        if (!normal) failed(liveFailureKind(provider, opened, event.code, isOnline()));
        finish();
        return;
      }
      if (event.code === 4402) reportExhausted();
      else if (event.code === 4503) reportPaused();
      else if (opened) {
        if (!normal) failed(liveFailureKind(provider, opened, event.code, isOnline()));
      } else if (!isOnline()) {
        failed("network");
      } else {
        // It never opened: ask the cloud why, so the user gets a reason and not a code.
        void this.diagnose(event.code, reportExhausted);
      }
      finish();
    });
  }

  private async diagnose(code: number, reportExhausted: () => void): Promise<void> {
    let kind: CloudErrorKind | null = null;
    try {
      try {
        await this.deps.preflightStream(buildStreamQuery(this.options()));
        try {
          const credits = await this.deps.getCredits();
          if (credits.cloud_paused === true) kind = "Paused";
          else if (credits.balance_mc <= 0) kind = "NoCredits";
        } catch (err) {
          const k = normalizeCloudError(err).kind;
          if (k === "Unauthorized" || k === "NoCredits" || k === "Paused") kind = k;
        }
      } catch (err) {
        kind = normalizeCloudError(err).kind;
      }
    } catch {
      this.options().onError?.(t("cloud.error.connectFailedShort"));
      return;
    }
    if (kind === "NoCredits") reportExhausted();
    else if (kind !== null) this.options().onCloudError?.(kind);
    else {
      // The cloud takes this device and has credits: the stream itself failed on its side.
      console.warn(`[Deepgram] the cloud's live stream did not open: close ${code}`);
      this.options().onError?.(liveFailureText("service", "cloud"));
    }
  }
}
