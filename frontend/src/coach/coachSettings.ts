import { errorText } from "../shell/plainErrors";
import { effectiveProvider } from "../writing/providers";
import type { Utterance } from "./types";

export type CoachSettings = Record<string, unknown>;
type Group = Record<string, unknown>;

export const group = (value: unknown): Group =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Group) : {};

export const DEFAULT_JEV_MODEL = "jev-1.13.0";
export const DEFAULT_THRESHOLD = 0.8;
const MAX_WINDOW_CHARS = 18000;

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/** The detector's threshold: a stored value from 0.4 to 0.95, else 0.8. */
export function actionThreshold(coach: CoachSettings): number {
  const stored = group(coach.jev).minActionProbability;
  return finite(stored) && stored >= 0.4 && stored <= 0.95 ? stored : DEFAULT_THRESHOLD;
}

export function jevModel(coach: CoachSettings): string {
  const model = group(coach.jev).model;
  return typeof model === "string" && model.trim() !== "" ? model : DEFAULT_JEV_MODEL;
}

export function jevTimeoutMs(coach: CoachSettings): number {
  const stored = group(coach.jev).timeoutMs;
  return finite(stored) && stored > 0 ? Math.round(stored) : 6000;
}

/**
 * Who runs the detector: the stored choice, else TypeSafe when a key is at
 * hand (in the key store, or an older document's "jev"."apiKey"), else the cloud.
 */
export function effectiveDecider(coach: CoachSettings, keyStored: boolean): "jev" | "parlova-cloud" {
  if (coach.decider === "jev" || coach.decider === "parlova-cloud") return coach.decider;
  const key = group(coach.jev).apiKey;
  const inDocument = typeof key === "string" && key.trim() !== "";
  return inDocument || keyStored ? "jev" : "parlova-cloud";
}

/**
 * Whether the Zazaduzud's settings send work to the maker's cloud: the AI service in force
 * (summaries and titles use it even while the coach is off), or the detector of a coach that is on.
 */
export function coachUsesCloud(coach: CoachSettings, keyStored: boolean): boolean {
  if (effectiveProvider(coach) === "parlova-cloud") return true;
  return coach.enabled === true && effectiveDecider(coach, keyStored) === "parlova-cloud";
}

/** The wikis in use in the main window, from its list of wikis. */
export interface WikisInUse {
  isRecording: boolean;
  /** The running recording's wiki. */
  activeId: string | null;
  /** The wiki chosen for the next recording. */
  selectedId: string | null;
  /** The consultation's wiki, which follows the chosen one outside a recording. */
  consultationId: string | null;
}

/**
 * The wiki the Zazaduzud will search next, which the core readies ahead and keeps: the
 * recording's while one runs, else the consultation's, else the one chosen for the next
 * recording; none while the coach, or its use of wikis, is off.
 */
export function wikiToPrepare(coach: CoachSettings, wikis: WikisInUse): string | null {
  if (coach.enabled !== true || coach.ragEnabled === false) return null;
  return (wikis.isRecording ? wikis.activeId : (wikis.consultationId ?? wikis.selectedId)) ?? null;
}

export function detectorIntervalMs(coach: CoachSettings): number {
  const stored = coach.minIntervalMs;
  return Math.max(250, finite(stored) && stored > 0 ? stored : 4000);
}

export function windowSeconds(coach: CoachSettings): number {
  const stored = coach.windowSec;
  return finite(stored) && stored > 0 ? stored : 90;
}

function lastChars(text: string, count: number): string {
  const chars = [...text];
  return chars.length <= count ? text : chars.slice(chars.length - count).join("");
}

/** The recent conversation every automatic run sends. */
export function transcriptWindow(utterances: readonly Utterance[], finalTranscript: string, windowSec: number): string {
  if (utterances.length > 0) {
    const from = utterances[utterances.length - 1]!.end - windowSec;
    const text = utterances
      .filter((u) => u.end >= from)
      .map((u) => u.text)
      .join(" ");
    return lastChars(text, MAX_WINDOW_CHARS);
  }
  return lastChars(finalTranscript, Math.min(windowSec * 140, MAX_WINDOW_CHARS));
}

/** The text a failed coach call shows. */
export function coachErrorText(error: unknown): string {
  return errorText(error);
}
