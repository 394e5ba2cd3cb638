import type { KnowledgeProject, LocalSttStatus, Utterance } from "../ipc";
import type { CreditLevel } from "../transcription/credits";
import type { TranscriptionProvider } from "../transcription/dispatch";

// The first-run setup's rules, apart from its screens: when it is shown, when each
// step may go on, how a wiki is prepared and how completion is stored.
//
// Phases of the main screen: none → "wizard" → "test" → "result" → none. Skip setup
// leaves "wizard" for none; Try again goes from "result" back to "test". The stored
// completion is written only on the way to none.

export type OnboardingPhase = "none" | "wizard" | "test" | "result";

export const STEP_LABELS = ["ob.steps.welcome", "ob.steps.stt", "ob.steps.zazaduzud", "ob.steps.wiki", "ob.steps.test"] as const;
export const STEP_COUNT = STEP_LABELS.length;

type Group = Record<string, unknown>;

/** The stored group: completedAt (ISO 8601 UTC with milliseconds) and skipped. */
export interface OnboardingRecord {
  completedAt: string;
  skipped: boolean;
}

export function isCompleted(onboarding: unknown): boolean {
  if (typeof onboarding !== "object" || onboarding === null) return false;
  const at = (onboarding as Group).completedAt;
  return typeof at === "string" && at !== "";
}

export function completionRecord(now: Date, skipped: boolean): OnboardingRecord {
  return { completedAt: now.toISOString(), skipped };
}

export interface StartFacts {
  settingsFailed: boolean;
  /** The recordings could not be listed: how many there are is unknown. */
  listingFailed: boolean;
  completed: boolean;
  recordingCount: number;
}

/**
 * What the start of the main screen does about the setup: nothing, mark it done
 * for an existing user without asking, or open the wizard. An unknown library
 * (failed listing) decides nothing, so an existing user is never asked by mistake.
 */
export function decideAtStart(facts: StartFacts): "none" | "mark" | "wizard" {
  if (facts.settingsFailed || facts.listingFailed || facts.completed) return "none";
  return facts.recordingCount > 0 ? "mark" : "wizard";
}

export interface SttFacts {
  provider: TranscriptionProvider;
  creditLevel: CreditLevel;
  localStatus: LocalSttStatus | null;
  /** transcription.apiKey as stored. */
  apiKey: unknown;
  /** The key of last resort the core knows about is not blank. */
  ownKeyAvailable: boolean;
}

export function localReady(status: LocalSttStatus | null): boolean {
  return status !== null && status.engineAvailable === true && typeof status.activeModel === "string" && status.activeModel !== "";
}

/** Whether the chosen transcription service can be used, so the step may go on. */
export function sttStepComplete(f: SttFacts): boolean {
  switch (f.provider) {
    case "cloud":
      return f.creditLevel !== "exhausted";
    case "local":
      return localReady(f.localStatus);
    case "own":
      return (typeof f.apiKey === "string" && f.apiKey.trim() !== "") || f.ownKeyAvailable;
  }
}

/**
 * The last named component of a folder path, split at both slash kinds; a path
 * ending in separators names the folder before them ("C:\Docs\Pricing\" → "Pricing").
 * A path with no named component (a bare root) is its own name.
 */
export function folderName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p.trim() !== "");
  return parts[parts.length - 1]?.trim() ?? path.trim();
}

export type WikiChoice =
  | { kind: "existing"; project: KnowledgeProject }
  | { kind: "folder"; path: string }
  | { kind: "demo" };

export type WikiKind = WikiChoice["kind"];

/** The first two projects are offered; the first one known is chosen at the start, else the demo. */
export function offeredProjects(projects: readonly KnowledgeProject[]): KnowledgeProject[] {
  return projects.slice(0, 2);
}

export function initialWikiChoice(projects: readonly KnowledgeProject[]): WikiChoice {
  const first = projects[0];
  return first ? { kind: "existing", project: first } : { kind: "demo" };
}

export interface WikiApi {
  createDemoProject(locale: string): Promise<KnowledgeProject>;
  createProject(name: string): Promise<KnowledgeProject>;
  linkFolder(projectId: string, directoryPath: string): Promise<unknown>;
  deleteProject(id: string): Promise<unknown>;
}

export interface PreparedWiki {
  project: KnowledgeProject;
  kind: WikiKind;
  /** The project did not exist before this preparation. */
  created: boolean;
}

/**
 * Makes the chosen wiki ready. A folder becomes a new project named after it and
 * linked to it; when the link fails the new project is removed again (a failed
 * removal is ignored) and the linking error is what the caller gets.
 */
export async function prepareWiki(choice: WikiChoice, api: WikiApi, locale: string): Promise<PreparedWiki> {
  switch (choice.kind) {
    case "existing":
      return { project: choice.project, kind: "existing", created: false };
    case "demo":
      return { project: await api.createDemoProject(locale), kind: "demo", created: true };
    case "folder": {
      const project = await api.createProject(folderName(choice.path));
      try {
        await api.linkFolder(project.id, choice.path);
      } catch (err) {
        await api.deleteProject(project.id).catch(() => {});
        throw err;
      }
      return { project, kind: "folder", created: true };
    }
  }
}

/** Words heard: of the utterances, or of the live transcript when there are none. */
export function countWords(utterances: readonly Pick<Utterance, "text">[], transcript: string): number {
  const text = utterances.length > 0 ? utterances.map((u) => u.text).join(" ") : transcript;
  return text.split(/\s+/).filter((w) => w !== "").length;
}

/** The main screen's list after a wiki was prepared: a new project goes on top, once. */
export function withPreparedProject(projects: readonly KnowledgeProject[], prepared: PreparedWiki): KnowledgeProject[] {
  if (projects.some((p) => p.id === prepared.project.id)) return [...projects];
  return [prepared.project, ...projects];
}
