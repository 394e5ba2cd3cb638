import { useEffect, useSyncExternalStore } from "react";
import { invoke } from "../ipc";
import { errorText } from "../shell/plainErrors";
import { subscribeRagFolders } from "./knowledgeApi";

// The page's side of the gate in front of a companion wiki's server. The core
// refuses to run a Morvane project's own program until the user has trusted it
// as it is now (its fingerprint covers the launcher and the server's files);
// this store knows which wikis wait for that trust and holds the one question
// the trust dialog is asking.

export interface WikiTrustEntry {
  linkedFolder: string;
  projectFolder: string;
  launcher: string;
  command: string;
  fingerprint: string;
  shortFingerprint: string;
  trusted: boolean;
}

export interface WikiTrustApi {
  status: (projectId: string) => Promise<WikiTrustEntry[]>;
  trust: (linkedFolder: string, fingerprint: string) => Promise<unknown>;
}

export const wikiTrustApi: WikiTrustApi = {
  status: (projectId) => invoke<WikiTrustEntry[]>("wiki_trust_status", { projectId }),
  trust: (linkedFolder, fingerprint) => invoke<null>("wiki_trust_project", { linkedFolder, fingerprint }),
};

export interface WikiTrustRequest {
  projectId: string;
  /** One per project server (linked folders of one project share it). */
  entries: WikiTrustEntry[];
  busy: boolean;
  error: string | null;
}

export interface WikiTrustState {
  /** Untrusted servers by wiki id; a wiki not listed was not checked yet. */
  waiting: Record<string, WikiTrustEntry[]>;
  request: WikiTrustRequest | null;
}


export class WikiTrustStore {
  private state: WikiTrustState = { waiting: {}, request: null };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly api: WikiTrustApi) {}

  getSnapshot = (): WikiTrustState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Reads which of the wiki's servers wait for trust. A failure leaves the last answer. */
  check = async (projectId: string): Promise<WikiTrustEntry[]> => {
    try {
      const list = await this.api.status(projectId);
      const seen = new Set<string>();
      const waiting = (Array.isArray(list) ? list : []).filter((e) => {
        if (e.trusted || seen.has(e.launcher)) return false;
        seen.add(e.launcher);
        return true;
      });
      // Nothing new, nothing to draw again ("not checked" and "none waiting" read alike).
      const key = (list: WikiTrustEntry[] | undefined) => (list ?? []).map((e) => `${e.launcher}\n${e.fingerprint}`).join("\n");
      if (key(this.state.waiting[projectId]) !== key(waiting)) {
        this.set({ ...this.state, waiting: { ...this.state.waiting, [projectId]: waiting } });
      }
      return waiting;
    } catch (err) {
      console.warn("[wiki trust] could not check the wiki:", err);
      return this.state.waiting[projectId] ?? [];
    }
  };

  /** Checks the wiki and, when a server waits for trust, opens the dialog on it. */
  ask = async (projectId: string): Promise<void> => {
    const waiting = await this.check(projectId);
    if (waiting.length > 0) this.set({ ...this.state, request: { projectId, entries: waiting, busy: false, error: null } });
  };

  /** "Trust and run": trusts what the dialog shows; a project that changed meanwhile is shown again. */
  trustShown = async (): Promise<void> => {
    const request = this.state.request;
    if (!request || request.busy) return;
    this.set({ ...this.state, request: { ...request, busy: true, error: null } });
    let error: string | null = null;
    for (const entry of request.entries) {
      try {
        await this.api.trust(entry.linkedFolder, entry.fingerprint);
      } catch (err) {
        error = errorText(err);
        break;
      }
    }
    const waiting = await this.check(request.projectId);
    // Dismissed meanwhile, or another wiki's question took its place: that stands.
    if (this.state.request?.projectId !== request.projectId) return;
    this.set({
      ...this.state,
      request: waiting.length === 0 ? null : { projectId: request.projectId, entries: waiting, busy: false, error },
    });
  };

  /** "Not now": the wiki keeps waiting, and says so where it is shown. */
  dismiss = (): void => {
    if (this.state.request) this.set({ ...this.state, request: null });
  };

  private set(next: WikiTrustState): void {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}

/** The main window's one store. */
export const wikiTrust = new WikiTrustStore(wikiTrustApi);

export function useWikiTrustState(store: WikiTrustStore = wikiTrust): WikiTrustState {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

/**
 * Whether the wiki's server waits for trust, checked when the wiki changes and
 * when its folders do; `review` opens the dialog on it.
 */
export function useWikiTrust(projectId: string | null, store: WikiTrustStore = wikiTrust) {
  const state = useWikiTrustState(store);
  useEffect(() => {
    if (!projectId) return;
    void store.check(projectId);
    let stop: (() => void) | null = null;
    let gone = false;
    subscribeRagFolders((p) => {
      if (p.projectId === projectId) void store.check(projectId);
    })
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch(() => {
        // Without the event the state is checked again on the next change of wiki.
      });
    return () => {
      gone = true;
      stop?.();
    };
  }, [projectId, store]);
  const waiting = projectId ? (state.waiting[projectId] ?? []) : [];
  return { waiting: waiting.length > 0, review: () => (projectId ? void store.ask(projectId) : undefined) };
}
