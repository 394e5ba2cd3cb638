import type { Folder, Recording } from "../ipc";
import { t } from "../i18n/i18n";
import type { Settings } from "../library/settingsStore";
import type { NotificationType } from "../shell/notifications";
import { errorText } from "../shell/plainErrors";
import { effectiveProvider, resolveProviderConfig, type ResolveDeps } from "../writing/providers";
import type { ProviderConfig } from "../writing/writingApi";
import type { FolderSuggestion, OrganizeResult } from "./assistantApi";

export interface PendingSuggestion {
  recordingId: string;
  suggestion: FolderSuggestion;
}

/** The queue after a new suggestion: any older one for the same recording goes, the new one goes last. */
export function enqueueSuggestion(queue: readonly PendingSuggestion[], entry: PendingSuggestion): PendingSuggestion[] {
  return [...queue.filter((p) => p.recordingId !== entry.recordingId), entry];
}

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Group) : {});

/** The assistant is offered only while the Zazaduzud is on. */
export function assistantAvailable(settings: Settings): boolean {
  return group(settings.aiCoach).enabled === true;
}

export function autoApplyOn(settings: Settings): boolean {
  return group(settings.folders).autoApplySuggestion === true;
}

/** The line under the organise dialog's field after a run. */
export function organizeResultLine(result: OrganizeResult): string {
  const message = typeof result.message === "string" ? result.message.trim() : "";
  if (message !== "") return message;
  return t(result.changed ? "fd.assistantChanged" : "fd.assistantDone");
}

export interface AssistantDeps extends ResolveDeps {
  settings(): Settings;
  folders(): Folder[];
  recordings(): Recording[];
  suggestRecordingFolder(cfg: ProviderConfig, recordingId: string): Promise<FolderSuggestion | null>;
  assistantOrganize(cfg: ProviderConfig, request: string): Promise<OrganizeResult>;
  folderCreate(name: string, parentId: string | null): Promise<Folder>;
  recordingsMove(ids: string[], folderId: string | null): Promise<unknown>;
  reloadFolders(): Promise<void>;
  reloadRecordings(): Promise<void>;
  /** The loaded list shows the recording in its new folder. */
  setRecordingFolder(recordingId: string, folderId: string): void;
  notify(message: string, type: NotificationType): void;
  /** The cloud credit balance is asked again; a failure is ignored. */
  refreshCredits?(): unknown;
}

export type OrganizeOutcome = { ok: true; line: string } | { ok: false; line: string };

/**
 * The folder assistant of the main window: asks where a newly saved recording belongs,
 * keeps the suggestions waiting for the user, applies them, and runs organise requests.
 */
export class FolderAssistant {
  private queue: PendingSuggestion[] = [];
  private listeners = new Set<() => void>();

  constructor(private readonly deps: AssistantDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): readonly PendingSuggestion[] => this.queue;

  private setQueue(next: PendingSuggestion[]): void {
    this.queue = next;
    for (const l of this.listeners) l();
  }

  private async providerConfig(): Promise<{ cfg: ProviderConfig; cloud: boolean }> {
    const coach = group(this.deps.settings().aiCoach);
    const cloud = effectiveProvider(coach) === "parlova-cloud";
    return { cfg: await resolveProviderConfig(coach, this.deps), cloud };
  }

  // The balance is only shown: a failed refresh changes nothing here.
  private refreshCredits(): void {
    void Promise.resolve()
      .then(() => this.deps.refreshCredits?.())
      .catch(() => {});
  }

  /**
   * A recording was saved with a transcript; `folderId` is the folder it was saved into,
   * if any. Failures go to the console only.
   */
  async suggestAfterSave(recording: Recording, folderId: string | null): Promise<void> {
    const deps = this.deps;
    const settings = deps.settings();
    if (deps.folders().length === 0 || !assistantAvailable(settings) || folderId) return;
    const listed = deps.recordings().find((r) => r.id === recording.id);
    if (listed?.folderId) return;
    try {
      const { cfg, cloud } = await this.providerConfig();
      let suggestion: FolderSuggestion | null;
      try {
        suggestion = await deps.suggestRecordingFolder(cfg, recording.id);
      } finally {
        if (cloud) this.refreshCredits();
      }
      if (!suggestion) return;
      if (autoApplyOn(deps.settings())) await this.applySuggestion(recording.id, suggestion);
      else this.setQueue(enqueueSuggestion(this.queue, { recordingId: recording.id, suggestion }));
    } catch (err) {
      console.warn("[assistant] no folder suggestion:", err);
    }
  }

  /** Takes the banner's suggestion and applies it. */
  async accept(): Promise<void> {
    const [first, ...rest] = this.queue;
    if (!first) return;
    this.setQueue(rest);
    await this.applySuggestion(first.recordingId, first.suggestion);
  }

  dismiss(): void {
    if (this.queue.length > 0) this.setQueue(this.queue.slice(1));
  }

  /** Creates the suggested project when it is new, then moves the recording into it. */
  async applySuggestion(recordingId: string, suggestion: FolderSuggestion): Promise<void> {
    const deps = this.deps;
    try {
      let target = suggestion.folderId;
      if (target === null && suggestion.newFolderName) {
        const created = await deps.folderCreate(suggestion.newFolderName, suggestion.parentId ?? null);
        target = created.id;
        await deps.reloadFolders();
      }
      if (!target) return;
      await deps.recordingsMove([recordingId], target);
      deps.setRecordingFolder(recordingId, target);
      deps.notify(t("fd.autoFiled", { path: suggestion.folderPath }), "success");
    } catch (err) {
      deps.notify(t("fd.moveFailed", { error: errorText(err) }), "error");
    }
  }

  /** One organise request; the line to show under the field. */
  async organize(request: string): Promise<OrganizeOutcome> {
    const deps = this.deps;
    try {
      const { cfg, cloud } = await this.providerConfig();
      let result: OrganizeResult;
      try {
        result = await deps.assistantOrganize(cfg, request.trim());
      } finally {
        if (cloud) this.refreshCredits();
      }
      if (result.changed) {
        await deps.reloadRecordings();
        await deps.reloadFolders();
      }
      return { ok: true, line: organizeResultLine(result) };
    } catch (err) {
      return { ok: false, line: errorText(err) };
    }
  }
}
