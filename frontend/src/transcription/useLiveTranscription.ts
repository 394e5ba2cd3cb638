import { startTransition, useEffect, useRef, useState } from "react";
import type { Utterance } from "../ipc";
import { t } from "../i18n/i18n";
import type { NewLogEntry } from "../library/transcriptionLog";
import type { LiveTranscription } from "../recording/recordingFlows";
import type { NotificationType } from "../shell/notifications";
import { cloudErrorMessage } from "./cloudErrors";
import { deviceToken, tokenMissingText, type DeviceTokenStore } from "./deviceToken";
import type { CloudCreditsState } from "./credits";
import type { EffectiveTranscription } from "./dispatch";
import { LiveTranscriptionSocket, type LiveDeps, type LiveTranscriptionOptions } from "./liveSocket";

type Notify = (message: string, type?: NotificationType, duration?: number) => void;

/** M:SS, or H:MM:SS from one hour on. */
export function formatSpan(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

export function serviceLabel(provider: EffectiveTranscription["provider"]): string {
  return provider === "own" ? "Deepgram" : provider === "local" ? "Whisper" : "Parlova Cloud";
}

export interface LiveTextView {
  finalTranscript: string;
  interimTail: string;
  utterances: Utterance[];
  isConnected: boolean;
}

/** Why live text stopped or never came during the current recording. */
export interface LiveFailure {
  /** The service as the user knows it ("Parlova Cloud", "Deepgram", this computer). */
  service: string;
  reason: string;
}

export interface LiveHandle {
  /** The slot the recording flows plug into. */
  live: LiveTranscription;
  view: LiveTextView;
  /** The last failure since the recording started, or null. */
  failure: () => LiveFailure | null;
}

/** The live service's name in the interface language. */
export function liveServiceName(provider: EffectiveTranscription["provider"]): string {
  return provider === "local" ? t("live.service.local") : serviceLabel(provider);
}

/** The model a log line names: the local transcriber has none of the services' models. */
function logModel(effective: EffectiveTranscription): string {
  return effective.provider === "local" ? "whisper.cpp" : effective.model;
}

/**
 * Live text for the main screen: builds the socket's options from the transcription choice,
 * turns its callbacks into log entries, toasts and the live view's text, and gives the
 * recording flows their attach and detach steps.
 */
export function useLiveTranscription(options: {
  effective: EffectiveTranscription;
  log: (entry: NewLogEntry) => void;
  notify: Notify;
  credits: CloudCreditsState;
  /** Whether a device token is held; without one the cloud is not asked at all. */
  token?: DeviceTokenStore;
  /** "Transcribe automatically" of the recording settings; on when left out. */
  enabled?: boolean;
  deps?: LiveDeps;
}): LiveHandle {
  const latest = useRef({ ...options, token: options.token ?? deviceToken });
  latest.current = { ...options, token: options.token ?? deviceToken };

  const [finalTranscript, setFinalTranscript] = useState("");
  const [interimTail, setInterimTail] = useState("");
  const [utterances, setUtterances] = useState<Utterance[]>([]);
  const [isConnected, setConnected] = useState(false);
  // What the flows read at save time, ahead of the next render.
  const text = useRef({ final: "", utterances: [] as Utterance[] });
  const interimFrame = useRef<{ text: string; frame: number | null }>({ text: "", frame: null });
  const failure = useRef<LiveFailure | null>(null);
  const fail = (reason: string) => {
    failure.current = { service: liveServiceName(latest.current.effective.provider), reason };
  };

  const [socket] = useState(() => {
    const entry = (e: Omit<NewLogEntry, "source" | "service" | "model" | "language">) => {
      const { effective, log } = latest.current;
      log({ source: "streaming", service: serviceLabel(effective.provider), model: logModel(effective), language: effective.language, ...e });
    };
    const dropInterim = () => {
      if (interimFrame.current.frame !== null) cancelAnimationFrame(interimFrame.current.frame);
      interimFrame.current.frame = null;
    };
    const opts = (): LiveTranscriptionOptions => {
      const { effective, notify, credits } = latest.current;
      return {
        provider: effective.provider,
        apiKey: effective.effectiveKey,
        language: effective.language,
        model: effective.model,
        onConnected: () => {
          setConnected(true);
          const service = liveServiceName(latest.current.effective.provider);
          entry({ level: "success", phase: "connected", message: t("live.log.connected", { service }), details: t("live.log.connectedDetails", { service }) });
        },
        onDisconnected: () => {
          setConnected(false);
          const service = liveServiceName(latest.current.effective.provider);
          entry({ level: "info", phase: "disconnected", message: t("live.log.closed", { service }), details: t("app.log.wsClosedDetails") });
        },
        onError: (message) => {
          const provider = latest.current.effective.provider;
          const service = liveServiceName(provider);
          fail(message);
          // The message is the sentence; the details do not say it a second time.
          entry({ level: "error", phase: "streaming", message, details: t("live.log.failedDetails", { service }) });
          notify(t(provider === "local" ? "live.toast.errorLocal" : provider === "cloud" ? "live.toast.errorCloud" : "app.toast.liveError"), "error");
        },
        onInterimTranscript: (value) => {
          interimFrame.current.text = value;
          if (interimFrame.current.frame !== null) return;
          interimFrame.current.frame = requestAnimationFrame(() => {
            interimFrame.current.frame = null;
            setInterimTail(interimFrame.current.text);
          });
        },
        onFinalTranscript: (value) => {
          entry({ level: "info", phase: "final", message: t("live.log.final", { count: value.length }), details: value });
          dropInterim();
          setInterimTail("");
          text.current.final = text.current.final === "" ? value : `${text.current.final} ${value}`;
          setFinalTranscript(text.current.final);
        },
        onUtterance: (u) => {
          entry({
            level: "info",
            phase: "utterance",
            message: t("app.log.utterance", { speaker: u.speaker, count: u.transcript.length }),
            details: u.transcript,
          });
          const item: Utterance = { speaker: u.speaker, start: u.start, end: u.end, text: u.transcript };
          text.current.utterances = [...text.current.utterances, item];
          const list = text.current.utterances;
          startTransition(() => setUtterances(list));
        },
        onCreditsExhausted: () => {
          credits.markExhausted();
          fail(t("cloud.error.noCredits"));
          entry({ level: "error", phase: "streaming", message: t("cloud.log.exhaustedTitle"), details: t("cloud.log.exhaustedDetail") });
          notify(t("cloud.error.noCredits"), "error", 6000);
        },
        onCloudError: (kind) => {
          if (kind === "Paused") credits.markPaused();
          if (kind !== "Unauthorized") {
            fail(cloudErrorMessage({ kind }));
            notify(cloudErrorMessage({ kind }), "error", 6000);
            return;
          }
          // Refused: ask again whether a token is held, as the Transcribe action does, so that
          // a token taken away since the last answer is said where the cloud is chosen.
          const { token } = latest.current;
          void token.refresh().then(() => {
            if (token.missing()) {
              // The dock now says it; the log keeps why no text came.
              const reason = tokenMissingText(token.getSnapshot());
              fail(reason);
              entry({ level: "error", phase: "config", message: t("cloud.token.log"), details: reason });
            } else {
              fail(t("cloud.error.unauthorized"));
              notify(t("cloud.error.unauthorized"), "error", 6000);
            }
          });
        },
        onLocalLagging: () => notify(t("local.lagging"), "warning", 8000),
        onLocalSkipped: ({ start, end }) =>
          notify(t("local.skipped", { from: formatSpan(start), to: formatSpan(end) }), "warning", 12000),
      };
    };
    return new LiveTranscriptionSocket(opts, options.deps);
  });

  useEffect(() => () => socket.dispose(), [socket]);

  const [live] = useState<LiveTranscription>(() => ({
    attach: (setPcmTap) => {
      const { effective } = latest.current;
      text.current = { final: "", utterances: [] };
      failure.current = null;
      setFinalTranscript("");
      setInterimTail("");
      setUtterances([]);
      const entry = (e: Omit<NewLogEntry, "source" | "service" | "model" | "language">) =>
        latest.current.log({
          source: "streaming",
          service: serviceLabel(effective.provider),
          model: logModel(effective),
          language: effective.language,
          ...e,
        });
      if (latest.current.enabled === false) {
        entry({ level: "info", phase: "config", message: t("app.log.liveOff"), details: t("app.log.liveOffDetails") });
      } else if (effective.provider === "cloud" && latest.current.token.missing()) {
        // Said once in the dock and the settings; the log keeps why no text came.
        const reason = tokenMissingText(latest.current.token.getSnapshot());
        fail(reason);
        entry({ level: "error", phase: "config", message: t("cloud.token.log"), details: reason });
      } else if (effective.provider === "cloud" || effective.provider === "local" || effective.effectiveKey !== "") {
        const message =
          effective.provider === "cloud"
            ? t("app.log.openingCloud")
            : effective.provider === "local"
              ? t("app.log.openingLocal")
              : t("app.log.openingDeepgram");
        entry({
          level: "info",
          phase: "connecting",
          message,
          details:
            effective.provider === "local"
              ? t("live.log.localDetails", { language: effective.language })
              : t("app.log.openingDetails", { model: effective.model, language: effective.language }),
        });
        socket.connect();
        setPcmTap((block) => socket.sendAudioChunk(block));
      } else {
        fail(t("app.log.noKey"));
        entry({ level: "error", phase: "config", message: t("app.log.noKey"), details: t("app.log.noKeyDetails") });
      }
    },
    detach: () => {
      const lastWords = socket.disconnect();
      if (latest.current.effective.provider === "cloud") {
        const { credits } = latest.current;
        setTimeout(() => void credits.refresh(), 2000);
      }
      return lastWords;
    },
    finalTranscript: () => text.current.final,
    utterances: () => text.current.utterances,
  }));

  const [readFailure] = useState(() => () => failure.current);
  return { live, view: { finalTranscript, interimTail, utterances, isConnected }, failure: readFailure };
}
