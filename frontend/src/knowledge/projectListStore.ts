import { useState, useSyncExternalStore } from "react";
import type { RagProject } from "./knowledgeApi";
import { promptChanged } from "./status";

// The main window's list of wikis and the three wiki ids the start screen, the
// recording view, the Zazaduzud and the workspace share. Lists come in through
// `deliver` with the generation their refresh took; only the latest is used.

export interface ProjectListState {
  projects: RagProject[];
  generation: number;
  /** The wiki chosen for the next recording. */
  selectedId: string | null;
  /** The wiki of the running recording; the workspace's protected wiki. */
  activeId: string | null;
  /** The wiki of the Zazaduzud's consultation. */
  consultationId: string | null;
  workspaceOpen: boolean;
  recording: boolean;
}

export interface ProjectListDeps {
  listProjects: () => Promise<RagProject[]>;
  /** Whether the Zazaduzud is switched on, read when a wiki is tried. */
  coachEnabled: () => boolean;
  openCoachSettings: () => void;
  /** Opens the Zazaduzud's consultation; absent while the main window has none. */
  openConsultation?: (wikiId: string) => void;
}

export class ProjectListStore {
  private state: ProjectListState = {
    projects: [],
    generation: 0,
    selectedId: null,
    activeId: null,
    consultationId: null,
    workspaceOpen: false,
    recording: false,
  };
  private readonly listeners = new Set<() => void>();
  private readonly promptListeners = new Set<() => void>();
  private started = 0;

  constructor(private readonly deps: ProjectListDeps) {}

  getSnapshot = (): ProjectListState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /**
   * Called when the instructions of a wiki in use change: the Zazaduzud drops
   * its pending requests and moves its context on.
   */
  onInstructionsChanged = (listener: () => void): (() => void) => {
    this.promptListeners.add(listener);
    return () => void this.promptListeners.delete(listener);
  };

  /** Starts a refresh; the generation its list must be delivered with. */
  startRefresh = (): number => ++this.started;

  /** The first load; a failure leaves the list empty. */
  async load(): Promise<void> {
    const generation = this.startRefresh();
    try {
      const list = await this.deps.listProjects();
      this.deliver(Array.isArray(list) ? list : [], generation);
    } catch (err) {
      console.warn("[knowledge] could not load the wikis:", err);
    }
  }

  deliver = (projects: RagProject[], generation: number): void => {
    if (generation !== this.started) return;
    const s = this.state;
    const inUse = [s.recording ? s.activeId : s.selectedId, s.consultationId];
    if (inUse.some((id) => promptChanged(s.projects, projects, id))) {
      for (const listener of [...this.promptListeners]) listener();
    }
    const listed = (id: string | null) => (id !== null && projects.some((p) => p.id === id) ? id : null);
    this.set({
      ...s,
      projects,
      generation,
      selectedId: listed(s.selectedId),
      consultationId: listed(s.consultationId),
      activeId: s.recording ? s.activeId : listed(s.activeId),
    });
  };

  /** The start screen's choice; outside a recording the consultation follows it. */
  choose = (id: string | null): void => {
    const s = this.state;
    this.set({ ...s, selectedId: id, consultationId: s.recording ? s.consultationId : id });
  };

  /** The wiki the Zazaduzud's consultation searches, chosen in its own view. */
  chooseConsultation = (id: string | null): void => {
    this.set({ ...this.state, consultationId: id });
  };

  beginRecording(): void {
    const s = this.state;
    this.set({ ...s, recording: true, activeId: s.selectedId, consultationId: s.selectedId });
  }

  /** A recording ended, was discarded or was cancelled. */
  endRecording(): void {
    const s = this.state;
    this.set({ ...s, recording: false, activeId: null, consultationId: s.selectedId });
  }

  openWorkspace = (): void => this.set({ ...this.state, workspaceOpen: true });
  closeWorkspace = (): void => this.set({ ...this.state, workspaceOpen: false });

  /** Opens the Zazaduzud's consultation on the wiki, or its settings while it is off. */
  tryWiki = (id: string): void => {
    const s = this.state;
    if (!this.deps.coachEnabled() || !this.deps.openConsultation) {
      if (!s.recording) this.set({ ...s, selectedId: id, consultationId: id });
      this.deps.openCoachSettings();
      return;
    }
    this.set({ ...s, consultationId: id, selectedId: s.recording ? s.selectedId : id });
    this.deps.openConsultation(id);
  };

  private set(next: ProjectListState): void {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}

export function useProjectListStore(deps: ProjectListDeps): { store: ProjectListStore; state: ProjectListState } {
  const [store] = useState(() => new ProjectListStore(deps));
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  return { store, state };
}
