import { appApi, cloudApi, localSttApi } from "../ipc";
import { t } from "../i18n/i18n";
import { plainError } from "../shell/plainErrors";
import {
  cloudErrorMessage,
  isCloudError,
  normalizeCloudError,
  PartialTranscriptError,
  type CloudError,
  type CloudErrorKind,
} from "./cloudErrors";

// One transcription choice for everything: which service, which language and model, and the
// Deepgram key, derived alike for live text and for files.

export type TranscriptionProvider = "cloud" | "own" | "local";

export interface EffectiveTranscription {
  provider: TranscriptionProvider;
  language: string;
  model: string;
  /** The merged `apiKey` as stored (untrimmed), or undefined when no layer holds one. */
  apiKey: string | undefined;
  /** The key live text uses: the merged key trimmed, else (absent or blank) the fallback trimmed. */
  effectiveKey: string;
  autoTranscribe: boolean;
  merged: Record<string, unknown>;
}

/** transcriptionConfig's values with appConfig's `transcription` group laid over them. */
export function effectiveTranscription(
  fileSettings: Record<string, unknown>,
  appGroup: Record<string, unknown> | undefined,
  fallbackKey: string,
): EffectiveTranscription {
  const merged = { ...fileSettings, ...(appGroup ?? {}) };
  const provider: TranscriptionProvider = merged.provider === "local" || merged.provider === "own" ? merged.provider : "cloud";
  const language = typeof merged.language === "string" && merged.language !== "" ? merged.language : "en";
  const model = typeof merged.selectedModel === "string" && merged.selectedModel !== "" ? merged.selectedModel : "nova-3";
  const apiKey = typeof merged.apiKey === "string" ? merged.apiKey : undefined;
  // A blank key in the settings is no key: the one the core knows about still serves.
  const effectiveKey = apiKey !== undefined && apiKey.trim() !== "" ? apiKey.trim() : fallbackKey.trim();
  return { provider, language, model, apiKey, effectiveKey, autoTranscribe: fileSettings.autoTranscribe === true, merged };
}

function cloudText(reply: unknown): string {
  if (typeof reply === "string") return reply;
  if (typeof reply === "object" && reply !== null) {
    const { text, incomplete } = reply as { text?: unknown; incomplete?: unknown };
    if (incomplete !== null && incomplete !== undefined) {
      throw new PartialTranscriptError(typeof text === "string" ? text : "", normalizeCloudError(incomplete));
    }
    if (typeof text === "string") return text;
  }
  return "";
}

export interface DispatchApi {
  transcribeCloud(filePath: string, language: string, model: string): Promise<unknown>;
  transcribeLocal(filePath: string, language: string): Promise<string>;
  transcribeOwn(filePath: string, apiKey: string, language: string, model: string): Promise<string>;
  getDeepgramApiKey(): Promise<string>;
}

const defaultApi: DispatchApi = {
  transcribeCloud: cloudApi.transcribeFile,
  transcribeLocal: localSttApi.transcribeFile,
  transcribeOwn: appApi.transcribeAudio,
  getDeepgramApiKey: appApi.getDeepgramApiKey,
};

/** A recording's file through the chosen service; resolves with its text. */
export async function transcribeAudio(
  filePath: string,
  settings: Pick<EffectiveTranscription, "provider" | "language" | "model" | "apiKey">,
  api: DispatchApi = defaultApi,
): Promise<string> {
  const language = settings.language || "en";
  const model = settings.model || "nova-3";
  switch (settings.provider) {
    case "cloud":
      return cloudText(await api.transcribeCloud(filePath, language, model));
    case "local":
      return api.transcribeLocal(filePath, language);
    case "own": {
      const key = settings.apiKey !== undefined && settings.apiKey.trim() !== "" ? settings.apiKey : await api.getDeepgramApiKey();
      return api.transcribeOwn(filePath, typeof key === "string" ? key : "", language, model);
    }
  }
}

export interface ReadFailure {
  message: string | null;
  kind: CloudErrorKind | null;
  partialText: string | null;
}

function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return "";
}

/** What a failed file transcription means to the user. */
export function readTranscriptionFailure(err: unknown): ReadFailure {
  const text = messageOf(err);
  if (text.includes("local-stt:no-model")) return { message: t("local.error.noModel"), kind: null, partialText: null };
  if (text.includes("local-stt:wav-only")) return { message: t("local.error.wavOnly"), kind: null, partialText: null };
  if (err instanceof PartialTranscriptError) {
    return {
      message: t("cloud.error.partial", { error: cloudErrorMessage(err.reason) }),
      kind: err.reason.kind,
      partialText: err.text,
    };
  }
  if (isCloudError(err)) {
    const e: CloudError = normalizeCloudError(err);
    return { message: cloudErrorMessage(e), kind: e.kind, partialText: null };
  }
  // A network failure the user can act on (offline, say) in their words; the rest as it came.
  const plain = plainError(text);
  if (plain !== text) return { message: plain, kind: null, partialText: null };
  return { message: null, kind: null, partialText: null };
}

/** The marks a failure's kind sets on the cloud's state. */
export interface FailureEffects {
  markExhausted(): void;
  markPaused(): void;
  /** Asks again whether a device token is held; absent where no screen explains it. */
  renewDeviceToken?(): void;
}

/** What a read failure sets in motion: out of credits, paused, or a token to ask about again. */
export function applyFailureEffects(kind: CloudErrorKind | null, effects: FailureEffects): void {
  if (kind === "NoCredits") effects.markExhausted();
  else if (kind === "Paused") effects.markPaused();
  else if (kind === "Unauthorized") effects.renewDeviceToken?.();
}
