import { t } from "../i18n/i18n";

export type AudioMode = "both" | "microphone" | "system" | "none";

export interface SourceFlags {
  micActive: boolean;
  systemActive: boolean;
  /** Why system audio is missing, when known. */
  sourceWarning: string | null;
  /** Writing the file failed: nothing is recorded any more. */
  captureFailure: string | null;
  /** Why the microphone did not open, when known. */
  micProblem?: string | null;
}

/** Which sources feed the mix, and what to tell the user about the missing ones. */
export function audioModeFor(
  flags: SourceFlags,
  warning: string | null = null,
): { audioMode: AudioMode; audioWarning: string | null } {
  if (flags.captureFailure !== null) return { audioMode: "none", audioWarning: flags.captureFailure };
  const { micActive, systemActive } = flags;
  if (micActive && systemActive) return { audioMode: "both", audioWarning: null };
  if (micActive) return { audioMode: "microphone", audioWarning: warning ?? flags.sourceWarning ?? t("ar.noSystemAudio") };
  if (systemActive) {
    const why = flags.micProblem ? `${t("ar.noMic")} ${flags.micProblem}` : t("ar.noMic");
    return { audioMode: "system", audioWarning: warning ?? why };
  }
  return { audioMode: "none", audioWarning: warning ?? t("ar.noSources") };
}

/** An id for one system-audio capture, so that a late chunk of an earlier one is recognised. */
export function newCaptureId(
  crypto: Pick<Crypto, "randomUUID"> | undefined = globalThis.crypto,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  if (typeof crypto?.randomUUID === "function") return crypto.randomUUID();
  return `capture-${now()}-${random().toString(16).slice(2)}`;
}
