import { t } from "../i18n/i18n";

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

export function cloudErrorMessage(error: CloudError): string {
  if (error.kind === "Local" && typeof error.detail === "string") return error.detail;
  return t(MESSAGE_KEYS[error.kind] ?? "cloud.error.server");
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
