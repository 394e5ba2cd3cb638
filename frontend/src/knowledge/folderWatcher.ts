import { useEffect, useState, useSyncExternalStore } from "react";
import { errorText } from "../shell/plainErrors";
import { ragApi, subscribeRagFolders, type RagLinkedFolder } from "./knowledgeApi";

// Keeps one wiki's linked folders current: loads them, reloads on every
// "rag:folders-changed" for that wiki, and drops answers that arrive after the
// wiki changed or a newer load started.

export interface WatcherDeps {
  listFolders: (projectId: string) => Promise<RagLinkedFolder[]>;
  subscribe: (handler: (payload: { projectId: string }) => void) => Promise<() => void>;
}

export interface WatcherState {
  projectId: string | null;
  folders: RagLinkedFolder[];
  error: string | null;
  /** An answer (list or error) has arrived for this wiki. */
  loaded: boolean;
}

const defaultDeps: WatcherDeps = {
  listFolders: (id) => ragApi.ragListFolders(id),
  subscribe: subscribeRagFolders,
};

export class LinkedFolderWatcher {
  private state: WatcherState = { projectId: null, folders: [], error: null, loaded: false };
  private readonly listeners = new Set<() => void>();
  private latest = 0;
  private running = false;
  private unlisten: (() => void) | null = null;
  // Counts subscriptions so one that completes after a stop is released at once.
  private subscription = 0;

  constructor(private readonly deps: WatcherDeps = defaultDeps) {}

  getSnapshot = (): WatcherState => this.state;

  subscribeState = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Follows `projectId` (or nothing); a new wiki starts from an empty list. */
  start(projectId: string | null): void {
    this.stop();
    if (projectId !== this.state.projectId) this.set({ projectId, folders: [], error: null, loaded: false });
    if (projectId === null) return;
    this.running = true;
    const mine = ++this.subscription;
    this.deps
      .subscribe((payload) => {
        if (this.running && payload?.projectId === this.state.projectId) void this.reload();
      })
      .then(
        (unlisten) => {
          if (mine === this.subscription && this.running) this.unlisten = unlisten;
          else unlisten();
        },
        (err: unknown) => {
          if (mine === this.subscription && this.running) this.set({ ...this.state, error: errorText(err), loaded: true });
        },
      );
    void this.reload();
  }

  /** Ends the subscription; answers still under way are dropped. */
  stop(): void {
    this.running = false;
    this.subscription++;
    this.latest++;
    this.unlisten?.();
    this.unlisten = null;
  }

  /** Loads the folders again; resolves once the answer is in (or dropped). */
  async reload(): Promise<void> {
    const projectId = this.state.projectId;
    if (projectId === null || !this.running) return;
    const request = ++this.latest;
    const current = () => request === this.latest && projectId === this.state.projectId && this.running;
    try {
      const list = await this.deps.listFolders(projectId);
      if (current()) this.set({ projectId, folders: Array.isArray(list) ? list : [], error: null, loaded: true });
    } catch (err) {
      if (current()) this.set({ ...this.state, error: errorText(err), loaded: true });
    }
  }

  private set(next: WatcherState): void {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}

const NO_FOLDERS: RagLinkedFolder[] = [];

/** A watcher on `projectId` for the life of the calling component. */
export function useLinkedFolderWatcher(projectId: string | null, deps?: WatcherDeps) {
  const [watcher] = useState(() => new LinkedFolderWatcher(deps));
  useEffect(() => {
    watcher.start(projectId);
    return () => watcher.stop();
  }, [watcher, projectId]);
  const state = useSyncExternalStore(watcher.subscribeState, watcher.getSnapshot);
  // Until the effect has switched the watcher, a new wiki shows nothing of the old one.
  const shown = state.projectId === projectId ? state : { projectId, folders: NO_FOLDERS, error: null, loaded: false };
  return { ...shown, reload: () => watcher.reload() };
}
