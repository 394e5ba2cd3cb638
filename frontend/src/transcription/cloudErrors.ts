import { t } from "../i18n/i18n";
import { deviceToken, tokenMissingText } from "./deviceToken";

// How the page reads a failure of the maker's cloud: one of eight kinds, each with its text.

export const CLOUD_ERROR_KINDS = [
  "Unauthorized",
  "NoCredits",
  "TooManyStreams",
  "Network",
  "Server",
  "Failed",
  "Paused",
  "Local",
] as const;

export type CloudErrorKind = (typeof CLOUD_ERROR_KINDS)[number];

export interface CloudError {
  kind: CloudErrorKind;
  detail?: string;
}

function isKind(value: unknown): value is CloudErrorKind {
  return typeof value === "string" && (CLOUD_ERROR_KINDS as readonly string[]).includes(value);
}

export function isCloudError(value: unknown): value is CloudError {
  return typeof value === "object" && value !== null && isKind((value as { kind?: unknown }).kind);
}

/** Any rejection as a CloudError; what is not one counts as a Server fault. */
export function normalizeCloudError(value: unknown): CloudError {
  if (!isCloudError(value)) return { kind: "Server" };
  const detail = (value as { detail?: unknown }).detail;
  return typeof detail === "string" ? { kind: value.kind, detail } : { kind: value.kind };
}

const MESSAGE_KEYS: Record<CloudErrorKind, string> = {
  Unauthorized: "cloud.error.unauthorized",
  NoCredits: "cloud.error.noCredits",
  TooManyStreams: "cloud.error.tooManyStreams",
  Network: "cloud.error.network",
  Server: "cloud.error.server",
  Failed: "cloud.error.failed",
  Paused: "cloud.paused",
  Local: "cloud.error.local",
};

/**
 * Refused by the cloud: with no device token on this computer that is the reason, said with
 * where the token goes; else the token it holds was not accepted.
 */
function unauthorizedMessage(): string {
  return deviceToken.missing() ? tokenMissingText(deviceToken.getSnapshot()) : t("cloud.error.unauthorized");
}

export function cloudErrorMessage(error: CloudError): string {
  if (error.kind === "Local" && typeof error.detail === "string") return error.detail;
  if (error.kind === "Unauthorized") return unauthorizedMessage();
  return t(MESSAGE_KEYS[error.kind] ?? "cloud.error.server");
}

// The kinds of the cloud's AI answers ("cloud_ai_error:<kind>" in a failure's text).
const AI_MESSAGE_KEYS: Record<string, string> = {
  no_credits: "cloud.ai.noCredits",
  busy: "cloud.ai.busy",
  unavailable: "cloud.ai.unavailable",
  too_large: "cloud.ai.tooLarge",
  paused: "cloud.paused",
  failed: "cloud.ai.failed",
};

/** What a cloud AI failure of this kind means to the user; null for a kind it never sends. */
export function cloudAiMessage(kind: string): string | null {
  if (kind === "unauthorized") return unauthorizedMessage();
  const key = AI_MESSAGE_KEYS[kind];
  return key ? t(key) : null;
}

/** A cloud file transcription that stopped part-way: the text so far and why it stopped. */
export class PartialTranscriptError extends Error {
  readonly text: string;
  readonly reason: CloudError;
  constructor(text: string, reason: CloudError) {
    super(`Cloud transcription incomplete: ${reason.kind}`);
    this.name = "PartialTranscriptError";
    this.text = text;
    this.reason = reason;
  }
}
