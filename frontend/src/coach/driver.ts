import { t } from "../i18n/i18n";
import type { CoachSuggestionMirror } from "../ipc";
import type { ProviderConfig } from "../writing/writingApi";
import { effectiveProvider } from "../writing/providers";
import {
  actionThreshold,
  coachErrorText,
  detectorIntervalMs,
  group,
  jevModel,
  jevTimeoutMs,
  transcriptWindow,
  windowSeconds,
  type CoachSettings,
} from "./coachSettings";
import type {
  CardStatus,
  CoachLogEntry,
  DecideInput,
  ElaborateInput,
  ElaborateResult,
  JevDecision,
  RagSearchHit,
  RequestKind,
  RequestRecord,
  SuggestArgs,
  SuggestionCardData,
  Utterance,
} from "./types";

const MAX_CARDS = 5;
const MAX_RECORDS = 24;
const MAX_LOGS = 50;
const MIN_WINDOW_CHARS = 12;
/**
 * A run's outcome comes only with its "done" event. Should that event never
 * arrive (the event stream dropped it), the run stops blocking new help this
 * long after its command has returned.
 */
export const DONE_GRACE_MS = 15000;

export type Decider = "jev" | "parlova-cloud";
/** `saidInPlace`: the failure is already shown where it happened (a question's answer). */
export type CloudAiUse = (what: "used" | "error", error?: unknown, saidInPlace?: boolean) => void;

/** What the main window hands the driver on every render. */
export interface DriverInputs {
  /** The coach settings, with the provider in force. */
  config: CoachSettings;
  systemDoc: string;
  finalTranscript: string;
  utterances: readonly Utterance[];
  getSessionMs: () => number;
  /** Recording, and the coach is on. */
  active: boolean;
  activeProjectId: string | null;
  activeProjectName: string | null;
  consultationProjectId: string | null;
  consultation: boolean;
  capturePaused: boolean;
  decider: Decider;
  onCloudAi: CloudAiUse;
  cloudAiPaused: boolean;
}

export interface DriverState {
  suggestions: SuggestionCardData[];
  requests: RequestRecord[];
  logs: CoachLogEntry[];
  paused: boolean;
  connected: boolean;
  lastError: string | null;
  lastTriggerReason: "inactive" | "short-transcript" | "ok" | null;
}

export interface DriverApi {
  suggest: (args: SuggestArgs) => Promise<unknown>;
  elaborate: (input: ElaborateInput) => Promise<ElaborateResult>;
  decide: (input: DecideInput) => Promise<JevDecision>;
  cancel: (runId: string) => Promise<unknown>;
  cancelDecision: (runId: string) => Promise<unknown>;
  broadcast: (suggestions: CoachSuggestionMirror[]) => Promise<unknown>;
  /** The provider settings of one run (the engine's port for "local", and so on). */
  providerConfig: (config: CoachSettings) => Promise<ProviderConfig>;
}

export interface DriverDeps {
  api: DriverApi;
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
  newId: () => string;
  now: () => number;
  requestFrame: (flush: () => void) => void;
}

const STATUSES: readonly CardStatus[] = ["streaming", "complete", "superseded", "cancelled", "timeout", "error"];

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function hitsOf(value: unknown): RagSearchHit[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(
    (h): h is RagSearchHit => isObject(h) && typeof h.chunkId === "string" && typeof h.documentName === "string" && typeof h.text === "string",
  );
}

/**
 * A question's failure, already in the user's words: the sentence is shown as it is, never
 * read again as a technical text (a path in it is the place the user is told about).
 */
export class CoachFailure extends Error {
  override name = "CoachFailure";
}

const finiteOr = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

/**
 * Decides, during a recording, when the coach works and what it is asked, and
 * keeps what the Zazaduzud panel shows. It runs on the page's one thread: the
 * awaits are the only interleaving points, so every run checks the epoch and
 * its own tracking after each of them.
 */
export class CoachDriver {
  private state: DriverState = {
    suggestions: [],
    requests: [],
    logs: [],
    paused: false,
    connected: false,
    lastError: null,
    lastTriggerReason: null,
  };
  private readonly listeners = new Set<() => void>();
  private inputs: DriverInputs | null = null;
  private readonly tracked = new Map<string, RequestKind>();
  private readonly forced = new Set<string>();
  private readonly buffers = new Map<string, string>();
  private flushPending = false;
  private epoch = 0;
  private currentDecision: string | null = null;
  private lastDecisionKey: string | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private timerPeriod = 0;
  private unlisten: Array<() => void> = [];
  private disposed = false;
  private startGeneration = 0;
  private lastMirror = "";
  private readonly graceTimers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(private readonly deps: DriverDeps) {}

  // ---- store -----------------------------------------------------------------

  getState = (): DriverState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(changes: Partial<DriverState>): void {
    const before = this.state.suggestions;
    this.state = { ...this.state, ...changes };
    if (this.state.suggestions !== before) this.mirror();
    for (const listener of [...this.listeners]) listener();
  }

  private mirror(): void {
    const list: CoachSuggestionMirror[] = this.state.suggestions
      .slice(0, 2)
      .map(({ id, text, createdAt, status }) => ({ id, text, createdAt, status }));
    const json = JSON.stringify(list);
    if (json === this.lastMirror) return;
    this.lastMirror = json;
    this.deps.api.broadcast(list).catch(() => {});
  }

  private addRecord(record: Omit<RequestRecord, "startedAt">): void {
    const full: RequestRecord = { ...record, startedAt: this.deps.now() };
    this.set({ requests: [full, ...this.state.requests].slice(0, MAX_RECORDS), lastError: null });
  }

  private updateRecord(id: string, changes: Partial<RequestRecord>): void {
    const index = this.state.requests.findIndex((r) => r.id === id);
    if (index < 0 || this.state.requests[index]!.finishedAt !== undefined) return;
    const requests = [...this.state.requests];
    requests[index] = { ...requests[index]!, ...changes };
    this.set({ requests });
  }

  private finishRecord(id: string, phase: string, message: string): void {
    this.updateRecord(id, { phase, message, finishedAt: this.deps.now() });
  }

  private updateCard(id: string, change: (card: SuggestionCardData) => Partial<SuggestionCardData>): void {
    const index = this.state.suggestions.findIndex((c) => c.id === id);
    if (index < 0) return;
    const suggestions = [...this.state.suggestions];
    suggestions[index] = { ...suggestions[index]!, ...change(suggestions[index]!) };
    this.set({ suggestions });
  }

  // ---- life ------------------------------------------------------------------

  /** Subscribes to the coach events; connected once all three are in place. */
  async start(): Promise<void> {
    // A page may start the driver again after disposing it (a remount); only the latest start counts.
    const generation = ++this.startGeneration;
    this.disposed = false;
    const handlers: Array<[string, (payload: unknown) => void]> = [
      ["coach:delta", (p) => this.onDelta(p)],
      ["coach:progress", (p) => this.onProgress(p)],
      ["coach:log", (p) => this.onLog(p)],
    ];
    try {
      const offs = await Promise.all(handlers.map(([event, handler]) => this.deps.listen(event, handler)));
      if (this.disposed || generation !== this.startGeneration) {
        for (const off of offs) off();
        return;
      }
      this.unlisten = offs;
      this.set({ connected: true });
      this.syncTimer();
    } catch {
      if (!this.disposed && generation === this.startGeneration) this.set({ lastError: t("ch.err.activityLink") });
    }
  }

  dispose(): void {
    if (this.disposed) return;
    this.cancelAll(t("ch.cancel.sessionClosed"));
    this.disposed = true;
    this.startGeneration += 1;
    this.set({ connected: false });
    for (const off of this.unlisten) off();
    this.unlisten = [];
    this.stopTimer();
    for (const timer of this.graceTimers.values()) clearTimeout(timer);
    this.graceTimers.clear();
  }

  /** New inputs from the window; runs whose context changed are cancelled. */
  setInputs(next: DriverInputs): void {
    const prev = this.inputs;
    this.inputs = next;
    if (prev) this.onInputsChanged(prev, next);
    this.syncTimer();
  }

  private onInputsChanged(prev: DriverInputs, next: DriverInputs): void {
    const enabledPrev = prev.config.enabled === true;
    const enabledNext = next.config.enabled === true;
    if (prev.active && !next.active) {
      this.cancelAll(t("ch.cancel.recEnded"));
      this.lastDecisionKey = null;
    }
    if (!this.autoOff(prev) && this.autoOff(next)) this.cancelAutomatic();
    if (prev.activeProjectId !== next.activeProjectId) {
      this.cancelAll(t("ch.cancel.projectChanged"));
      this.lastDecisionKey = null;
    }
    if (
      prev.consultation !== next.consultation ||
      prev.systemDoc !== next.systemDoc ||
      (prev.config.ragEnabled !== false) !== (next.config.ragEnabled !== false)
    ) {
      this.cancelKind("question", t("ch.cancel.consultChanged"));
    }
    if (
      prev.consultationProjectId !== next.consultationProjectId &&
      next.config.ragEnabled !== false &&
      (next.consultation || !next.active)
    ) {
      this.cancelKind("question", t("ch.cancel.baseChanged"));
    }
    if (prev.active !== next.active) {
      this.cancelKind("question", t(next.active ? "ch.cancel.recStarted" : "ch.cancel.recStopped"));
    }
    if (enabledPrev && !enabledNext) this.cancelKind("question", t("ch.cancel.disabled"));
    const jevPrev = group(prev.config.jev);
    const jevNext = group(next.config.jev);
    if (jevPrev.apiKey !== jevNext.apiKey || jevPrev.model !== jevNext.model || prev.decider !== next.decider) {
      this.lastDecisionKey = null;
    }
  }

  private autoOff(inputs: DriverInputs): boolean {
    return this.state.paused || inputs.capturePaused || inputs.config.enabled !== true || inputs.config.automatic === false;
  }

  private cancelAutomatic(): void {
    const reason = t("ch.cancel.autoPaused");
    if (this.currentDecision !== null) this.cancelRun(this.currentDecision, reason);
    for (const id of [...this.forced]) this.cancelRun(id, reason);
  }

  // ---- operations ------------------------------------------------------------

  triggerNow = (): void => {
    void this.runSuggestion(false);
  };

  cancelPending = (): void => {
    this.cancelAll(t("ch.cancel.byUser"));
  };

  /** A new recording: nothing of the last one stays. */
  clear = (): void => {
    this.cancelAll(t("ch.cancel.newSession"));
    this.buffers.clear();
    this.lastDecisionKey = null;
    this.set({ suggestions: [], requests: [], lastError: null });
  };

  setPaused = (paused: boolean): void => {
    const wasOff = this.inputs ? this.autoOff(this.inputs) : false;
    this.set({ paused });
    if (this.inputs && !wasOff && this.autoOff(this.inputs)) this.cancelAutomatic();
    this.syncTimer();
  };

  // ---- cancelling ------------------------------------------------------------

  private cancelRun(runId: string, reason: string): void {
    const kind = this.tracked.get(runId);
    if (kind === undefined) return;
    this.untrack(runId);
    this.buffers.delete(runId);
    this.finishRecord(runId, "cancelled", reason);
    this.updateCard(runId, (c) => (c.status === "streaming" ? { status: "cancelled" } : {}));
    const call = kind === "decision" ? this.deps.api.cancelDecision(runId) : this.deps.api.cancel(runId);
    call.catch(() => {});
    if (this.currentDecision === runId) this.currentDecision = null;
  }

  private cancelAll(reason: string): void {
    this.epoch += 1;
    for (const id of [...this.tracked.keys()]) this.cancelRun(id, reason);
  }

  private cancelKind(kind: RequestKind, reason: string): void {
    for (const [id, k] of [...this.tracked]) if (k === kind) this.cancelRun(id, reason);
  }

  private untrack(runId: string): void {
    this.tracked.delete(runId);
    this.forced.delete(runId);
    const grace = this.graceTimers.get(runId);
    if (grace !== undefined) {
      clearTimeout(grace);
      this.graceTimers.delete(runId);
    }
  }

  // ---- events ----------------------------------------------------------------

  private onDelta(payload: unknown): void {
    if (!isObject(payload) || typeof payload.runId !== "string") return;
    const runId = payload.runId;
    if (!this.tracked.has(runId)) return;
    if (payload.type === "delta") {
      if (typeof payload.text !== "string") return;
      this.buffers.set(runId, (this.buffers.get(runId) ?? "") + payload.text);
      if (!this.flushPending) {
        this.flushPending = true;
        this.deps.requestFrame(() => {
          this.flushPending = false;
          this.flush();
        });
      }
      return;
    }
    if (payload.type !== "done" && payload.type !== "error") return;
    this.flush(runId);
    const isError = payload.type === "error";
    const reason = isError ? "error" : String(payload.reason ?? "");
    const failed = reason === "error" || reason === "timeout";
    let message: string;
    if (isError) {
      const text = typeof payload.message === "string" ? payload.message : "";
      this.inputs?.onCloudAi("error", text);
      message = coachErrorText(text);
    } else {
      message = t(failed ? "ch.run.failed" : reason === "complete" ? "ch.run.done" : "ch.run.cancelled");
    }
    if (failed) this.set({ lastError: message });
    this.finishRecord(runId, failed ? "error" : reason === "complete" ? "complete" : "cancelled", message);
    const status: CardStatus = (STATUSES as readonly string[]).includes(reason) ? (reason as CardStatus) : "error";
    this.updateCard(runId, () => ({ status }));
    this.untrack(runId);
  }

  private onProgress(payload: unknown): void {
    if (!isObject(payload) || typeof payload.runId !== "string" || !this.tracked.has(payload.runId)) return;
    const changes: Partial<RequestRecord> = {};
    if (typeof payload.phase === "string") changes.phase = payload.phase;
    if (typeof payload.message === "string") changes.message = payload.message;
    this.updateRecord(payload.runId, changes);
    const sources = hitsOf(payload.sources);
    if (sources) this.updateCard(payload.runId, () => ({ sources }));
  }

  private onLog(payload: unknown): void {
    if (!isObject(payload) || typeof payload.message !== "string") return;
    const entry: CoachLogEntry = {
      ts: finiteOr(payload.ts, 0),
      level: typeof payload.level === "string" ? payload.level : "info",
      runId: typeof payload.runId === "string" ? payload.runId : null,
      message: payload.message,
    };
    this.set({ logs: [entry, ...this.state.logs].slice(0, MAX_LOGS) });
  }

  /** Moves buffered pieces into the cards: one run's, or all of them. */
  private flush(only?: string): void {
    const ids = only === undefined ? [...this.buffers.keys()] : [only];
    let suggestions = this.state.suggestions;
    for (const id of ids) {
      const text = this.buffers.get(id);
      this.buffers.delete(id);
      if (!text) continue;
      suggestions = suggestions.map((c) => (c.id === id ? { ...c, text: c.text + text } : c));
    }
    if (suggestions !== this.state.suggestions) this.set({ suggestions });
  }

  // ---- the automatic loop ----------------------------------------------------

  private loopRuns(): boolean {
    const inputs = this.inputs;
    if (!inputs || this.disposed) return false;
    return (
      this.state.connected &&
      inputs.active &&
      inputs.config.enabled === true &&
      !this.state.paused &&
      !inputs.capturePaused &&
      inputs.config.automatic !== false &&
      !(inputs.decider === "parlova-cloud" && inputs.cloudAiPaused)
    );
  }

  private syncTimer(): void {
    if (!this.loopRuns()) {
      this.stopTimer();
      return;
    }
    const period = detectorIntervalMs(this.inputs!.config);
    if (this.timer !== null && period === this.timerPeriod) return;
    this.stopTimer();
    this.timerPeriod = period;
    this.timer = setInterval(() => void this.tick(), period);
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** Any run or decision in flight holds the next decision back. */
  private busy(): boolean {
    return this.tracked.size > 0 || this.forced.size > 0;
  }

  private window(inputs: DriverInputs): string {
    return transcriptWindow(inputs.utterances, inputs.finalTranscript, windowSeconds(inputs.config));
  }

  /** One evaluation by the detector. */
  async tick(): Promise<void> {
    const inputs = this.inputs;
    if (!inputs || !this.loopRuns() || this.busy()) return;
    const window = this.window(inputs);
    const key = `${inputs.activeProjectId ?? ""}\u0000${window}`;
    if (key === this.lastDecisionKey || window.trim().length < MIN_WINDOW_CHARS) return;
    this.lastDecisionKey = key;
    const runId = this.deps.newId();
    const epoch = this.epoch;
    const config = inputs.config;
    this.tracked.set(runId, "decision");
    this.currentDecision = runId;
    const model = jevModel(config);
    this.addRecord({ id: runId, kind: "decision", phase: "evaluating", model, message: t("ch.eval") });
    const cloud = inputs.decider === "parlova-cloud";
    try {
      const decision = await this.deps.api.decide({
        runId,
        transcript: window,
        recentSuggestions: this.state.suggestions
          .filter((c) => c.status === "complete")
          .slice(0, 3)
          .map((c) => c.text),
        projectName: inputs.activeProjectName,
        model,
        timeoutMs: jevTimeoutMs(config),
        provider: cloud ? "parlova-cloud" : "jev",
      });
      if (cloud) this.inputs?.onCloudAi("used");
      if (!this.tracked.has(runId)) return;
      if (this.epoch !== epoch) {
        this.cancelRun(runId, t("ch.cancel.context"));
        return;
      }
      const probabilities = isObject(decision.probabilities) ? decision.probabilities : {};
      const p = 1 - Number(probabilities.wait);
      const threshold = actionThreshold(config);
      const act = Number.isFinite(p) && p >= threshold;
      const research = finiteOr(probabilities.research, 0);
      const suggest = finiteOr(probabilities.suggest, 0);
      const kind = decision.action !== "wait" ? decision.action : research > suggest ? "research" : "suggest";
      const message = act
        ? t(kind === "research" ? "ch.dec.research" : "ch.dec.suggest")
        : t(decision.action === "wait" ? "ch.dec.wait" : "ch.dec.belowThreshold");
      this.updateRecord(runId, {
        phase: act ? "complete" : "skipped",
        message,
        model: typeof decision.model === "string" ? decision.model : model,
        confidence: decision.confidence,
        actionProbability: p,
        actionThreshold: threshold,
        decision: act ? kind : decision.action,
        inputTokens: decision.inputTokens ?? null,
        outputTokens: decision.outputTokens ?? null,
        finishedAt: this.deps.now(),
      });
      this.untrack(runId);
      if (this.currentDecision === runId) this.currentDecision = null;
      if (act) void this.runSuggestion(true);
    } catch (error) {
      this.inputs?.onCloudAi("error", error);
      if (this.tracked.has(runId)) {
        const text = coachErrorText(error);
        this.set({ lastError: text });
        this.finishRecord(runId, "error", text);
      }
    } finally {
      this.untrack(runId);
      if (this.currentDecision === runId) this.currentDecision = null;
    }
  }

  // ---- suggestion runs -------------------------------------------------------

  private async runSuggestion(forced: boolean): Promise<void> {
    const inputs = this.inputs;
    if (!inputs || this.disposed) return;
    if (!inputs.active || inputs.config.enabled !== true) {
      this.set({ lastTriggerReason: "inactive" });
      return;
    }
    if (!this.state.connected) {
      this.set({ lastError: t("ch.err.connecting") });
      return;
    }
    const window = this.window(inputs);
    if (window.trim().length < MIN_WINDOW_CHARS) {
      this.set({ lastTriggerReason: "short-transcript" });
      return;
    }
    if (forced && ([...this.tracked.values()].some((k) => k !== "decision") || this.forced.size > 0)) return;
    this.cancelKind("suggestion", t("ch.cancel.superseded"));

    const config = inputs.config;
    const provider = effectiveProvider(config);
    const runId = this.deps.newId();
    const epoch = this.epoch;
    this.tracked.set(runId, "suggestion");
    if (forced) this.forced.add(runId);
    this.addRecord({
      id: runId,
      kind: "suggestion",
      phase: "searching",
      message: t(inputs.activeProjectId ? "ch.prep.project" : "ch.prep.conversation"),
    });
    const card: SuggestionCardData = { id: runId, text: "", createdAt: inputs.getSessionMs(), status: "streaming", sources: [] };
    this.set({ lastTriggerReason: "ok", suggestions: [card, ...this.state.suggestions].slice(0, MAX_CARDS) });

    try {
      const providerCfg = await this.deps.api.providerConfig(config);
      if (this.epoch !== epoch || !this.tracked.has(runId)) return;
      const stored = finiteOr(config.timeoutMs, 30000);
      await this.deps.api.suggest({
        runId,
        providerCfg,
        systemDoc: inputs.systemDoc,
        transcript: window,
        projectId: config.ragEnabled === false ? null : inputs.activeProjectId,
        responseMode: typeof config.responseMode === "string" ? config.responseMode : "bullets",
        timeoutMs: provider === "local" ? Math.max(stored, 90000) : stored,
      });
      if (provider === "parlova-cloud") this.inputs?.onCloudAi("used");
      if (!this.tracked.has(runId)) return;
      // The card's outcome is told by the run's "done" event, which may still be on its way.
      this.flush(runId);
      this.graceTimers.set(
        runId,
        setTimeout(() => {
          this.graceTimers.delete(runId);
          if (!this.tracked.has(runId)) return;
          this.flush(runId);
          const message = t("ch.run.failed");
          this.set({ lastError: message });
          this.finishRecord(runId, "error", message);
          this.updateCard(runId, () => ({ status: "error" }));
          this.untrack(runId);
        }, DONE_GRACE_MS),
      );
    } catch (error) {
      this.inputs?.onCloudAi("error", error);
      if (this.tracked.has(runId)) {
        const text = coachErrorText(error);
        this.set({ lastError: text });
        this.finishRecord(runId, "error", text);
        this.updateCard(runId, (c) => ({ status: "error", text: c.text === "" ? text : c.text }));
      }
      this.untrack(runId);
    }
  }

  // ---- questions -------------------------------------------------------------

  private questionContext(inputs: DriverInputs) {
    const consultationLike = inputs.consultation || !inputs.active;
    const projectId =
      inputs.config.ragEnabled === false
        ? null
        : consultationLike && inputs.consultationProjectId
          ? inputs.consultationProjectId
          : inputs.activeProjectId;
    return { active: inputs.active, consultation: inputs.consultation, projectId, systemDoc: inputs.systemDoc, consultationLike };
  }

  /** An elaborated answer to a typed question. */
  elaborateNow = async (question: string, investigate: boolean): Promise<ElaborateResult> => {
    const inputs = this.inputs;
    if (!inputs || inputs.config.enabled !== true) throw new CoachFailure(t("ch.err.disabled"));
    if (!this.state.connected) throw new CoachFailure(t("ch.err.connectingShort"));
    const snapshot = this.questionContext(inputs);
    const transcript = snapshot.consultationLike ? "" : this.window(inputs);
    if (transcript.trim().length < MIN_WINDOW_CHARS && question.trim().length < 3) throw new CoachFailure(t("ch.err.emptyQuestion"));
    this.cancelKind("question", t("ch.cancel.newQuestion"));
    this.cancelKind("suggestion", t("ch.cancel.newQuestion"));

    const config = inputs.config;
    const provider = effectiveProvider(config);
    const runId = this.deps.newId();
    const epoch = this.epoch;
    this.tracked.set(runId, "question");
    this.addRecord({
      id: runId,
      kind: "question",
      phase: "searching",
      message: t(investigate ? "ch.q.investigating" : "ch.q.preparing"),
    });
    const check = () => {
      const now = this.inputs ? this.questionContext(this.inputs) : null;
      if (
        !now ||
        now.active !== snapshot.active ||
        now.consultation !== snapshot.consultation ||
        now.projectId !== snapshot.projectId ||
        now.systemDoc !== snapshot.systemDoc
      ) {
        this.cancelRun(runId, t("ch.cancel.consultChanged"));
        throw new CoachFailure(t("ch.err.cancelled"));
      }
      if (this.epoch !== epoch || !this.tracked.has(runId)) throw new CoachFailure(t("ch.err.cancelled"));
    };
    try {
      const providerCfg = await this.deps.api.providerConfig(config);
      check();
      const stored = finiteOr(config.timeoutMs, 30000);
      const result = await this.deps.api.elaborate({
        runId,
        investigate,
        providerCfg,
        systemDoc: snapshot.systemDoc,
        transcript,
        projectId: snapshot.projectId,
        userFocus: question,
        timeoutMs: Math.max(stored, investigate ? 90000 : 30000),
      });
      if (provider === "parlova-cloud") this.inputs?.onCloudAi("used");
      check();
      const count = Array.isArray(result?.rag?.hits) ? result.rag.hits.length : 0;
      this.finishRecord(runId, "complete", t("ch.q.done", { count }));
      return result;
    } catch (error) {
      this.inputs?.onCloudAi("error", error, true);
      // Put into words here, once; the panel shows the sentence as it is.
      const text = error instanceof CoachFailure ? error.message : coachErrorText(error);
      this.finishRecord(runId, "error", text);
      throw new CoachFailure(text);
    } finally {
      this.untrack(runId);
    }
  };
}
