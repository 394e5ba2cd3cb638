import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { t } from "../i18n/i18n";
import { coachUsesCloud, transcriptWindow } from "./coachSettings";
import { CoachDriver, CoachFailure, DONE_GRACE_MS, type DriverInputs } from "./driver";
import type { DecideInput, ElaborateInput, SuggestArgs } from "./types";

interface Pending<T> {
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

function deferred<T>() {
  let pending!: Pending<T>;
  const promise = new Promise<T>((resolve, reject) => (pending = { resolve, reject }));
  return { promise, ...pending };
}

const SPEECH = "How much does the Pro plan cost per seat?";

function harness(config: Record<string, unknown> = {}) {
  const handlers = new Map<string, (payload: unknown) => void>();
  const suggests = new Map<string, Pending<null>>();
  const decides = new Map<string, Pending<unknown>>();
  const elaborates = new Map<string, Pending<unknown>>();
  const calls = {
    suggest: [] as SuggestArgs[],
    decide: [] as DecideInput[],
    elaborate: [] as ElaborateInput[],
    cancel: [] as string[],
    cancelDecision: [] as string[],
    broadcast: [] as unknown[][],
  };
  const frames: Array<() => void> = [];
  let nextId = 0;
  let providerGate: Promise<void> | null = null;
  const driver = new CoachDriver({
    api: {
      suggest: (args) => {
        calls.suggest.push(args);
        const d = deferred<null>();
        suggests.set(args.runId, d);
        return d.promise;
      },
      decide: (input) => {
        calls.decide.push(input);
        const d = deferred<unknown>();
        decides.set(input.runId, d);
        return d.promise as never;
      },
      elaborate: (input) => {
        calls.elaborate.push(input);
        const d = deferred<unknown>();
        elaborates.set(input.runId, d);
        return d.promise as never;
      },
      cancel: async (id) => calls.cancel.push(id),
      cancelDecision: async (id) => calls.cancelDecision.push(id),
      broadcast: async (list) => calls.broadcast.push(list),
      providerConfig: async (c) => {
        if (providerGate) await providerGate;
        return { kind: String(c.provider) };
      },
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    newId: () => `run-${++nextId}`,
    now: () => Date.now(),
    requestFrame: (flush) => frames.push(flush),
  });
  let inputs: DriverInputs = {
    config: { enabled: true, provider: "openai", providerExplicit: true, minIntervalMs: 4000, jev: { minActionProbability: 0.8 }, ...config },
    systemDoc: "",
    finalTranscript: SPEECH,
    utterances: [],
    getSessionMs: () => 65000,
    active: true,
    activeProjectId: null,
    activeProjectName: null,
    consultationProjectId: null,
    consultation: false,
    capturePaused: false,
    decider: "jev",
    onCloudAi: vi.fn(),
    cloudAiPaused: false,
  };
  driver.setInputs(inputs);
  const h = {
    driver,
    calls,
    suggests,
    decides,
    elaborates,
    get state() {
      return driver.getState();
    },
    set(changes: Partial<DriverInputs>) {
      inputs = { ...inputs, ...changes };
      driver.setInputs(inputs);
    },
    emit(event: string, payload: unknown) {
      handlers.get(event)?.(payload);
    },
    runFrames() {
      for (const f of frames.splice(0)) f();
    },
    holdProviderConfig() {
      const d = deferred<void>();
      providerGate = d.promise;
      return () => {
        providerGate = null;
        d.resolve();
      };
    },
    async start() {
      await driver.start();
    },
  };
  return h;
}

const flushPromises = () => new Promise<void>((r) => setTimeout(r, 0));

describe("whether the Zazaduzud's settings use the cloud", () => {
  it.each([
    ["settings never touched: the default service falls back to the cloud", {}, false, true],
    ["the cloud picked", { provider: "parlova-cloud" }, false, true],
    ["ollama picked, the coach off", { provider: "ollama", providerExplicit: true }, false, false],
    ["ollama picked, the coach on with the cloud's detector", { enabled: true, provider: "ollama", providerExplicit: true }, false, true],
    ["ollama picked, the coach on with a stored TypeSafe key", { enabled: true, provider: "ollama", providerExplicit: true }, true, false],
    ["ollama picked, the detector chosen as the cloud but the coach off", { provider: "ollama", providerExplicit: true, decider: "parlova-cloud" }, false, false],
    ["openai picked, TypeSafe chosen", { enabled: true, provider: "openai", decider: "jev" }, false, false],
    ["an older document's TypeSafe key", { enabled: true, provider: "openai", jev: { apiKey: "ts" } }, false, false],
  ])("%s", (_, coach, keyStored, uses) => {
    expect(coachUsesCloud(coach, keyStored)).toBe(uses);
  });
});

describe("the transcript window", () => {
  it.each([
    ["utterances inside the window", [{ end: 9.9, text: "old" }, { end: 95, text: "a" }, { end: 100, text: "b" }], "", 90, "a b"],
    ["an utterance ending exactly at the start", [{ end: 10, text: "edge" }, { end: 100, text: "b" }], "", 90, "edge b"],
    ["the live text's last windowSec × 140 characters", [], "x".repeat(20) + "tail", 0.1, "x".repeat(10) + "tail"],
  ])("takes %s", (_, utterances, live, seconds, expected) => {
    expect(transcriptWindow(utterances, live, seconds)).toBe(expected);
  });

  it("keeps at most the last 18000 characters", () => {
    const long = "é".repeat(20000);
    expect([...transcriptWindow([{ end: 1, text: long }], "", 90)].length).toBe(18000);
    expect([...transcriptWindow([], long, 600)].length).toBe(18000);
  });
});

describe("suggestion runs", () => {
  it("marks a card complete only on its done event, not when the command returns", async () => {
    const h = harness();
    await h.start();
    h.driver.triggerNow();
    await flushPromises();
    const [args] = h.calls.suggest;
    expect(args).toMatchObject({ transcript: SPEECH, projectId: null, responseMode: "bullets", timeoutMs: 30000 });
    expect(h.state.suggestions[0]).toMatchObject({ id: args!.runId, status: "streaming", createdAt: 65000, text: "" });

    h.emit("coach:delta", { type: "start", runId: args!.runId, ts: 1 });
    h.emit("coach:delta", { type: "delta", runId: args!.runId, text: "- Ask about " });
    h.emit("coach:delta", { type: "delta", runId: args!.runId, text: "seats" });
    expect(h.state.suggestions[0]!.text).toBe("");
    h.runFrames();
    expect(h.state.suggestions[0]!.text).toBe("- Ask about seats");

    h.suggests.get(args!.runId)!.resolve(null);
    await flushPromises();
    expect(h.state.suggestions[0]!.status).toBe("streaming");
    expect(h.state.requests[0]!.finishedAt).toBeUndefined();

    h.emit("coach:delta", { type: "done", runId: args!.runId, reason: "complete" });
    expect(h.state.suggestions[0]!.status).toBe("complete");
    expect(h.state.requests[0]).toMatchObject({ phase: "complete", message: t("ch.run.done") });
    expect(h.calls.broadcast.at(-1)).toEqual([{ id: args!.runId, text: "- Ask about seats", createdAt: 65000, status: "complete" }]);
  });

  it.each([
    ["timeout", "timeout", "error", t("ch.run.failed")],
    ["cancelled", "cancelled", "cancelled", t("ch.run.cancelled")],
    ["superseded", "superseded", "cancelled", t("ch.run.cancelled")],
  ])("a done event with reason %s sets the card and the record", async (reason, status, phase, message) => {
    const h = harness();
    await h.start();
    h.driver.triggerNow();
    await flushPromises();
    const runId = h.calls.suggest[0]!.runId;
    h.emit("coach:delta", { type: "done", runId, reason });
    expect(h.state.suggestions[0]!.status).toBe(status);
    expect(h.state.requests[0]).toMatchObject({ phase, message });
    expect(h.state.lastError).toBe(reason === "timeout" ? message : null);
  });

  it("an error event fails the card with its text and ignores the done that follows", async () => {
    const h = harness();
    await h.start();
    h.driver.triggerNow();
    await flushPromises();
    const runId = h.calls.suggest[0]!.runId;
    h.emit("coach:delta", { type: "error", runId, message: "401 invalid key" });
    h.emit("coach:delta", { type: "done", runId, reason: "error" });
    expect(h.state.suggestions[0]!.status).toBe("error");
    expect(h.state.lastError).toBe("401 invalid key");
    expect(h.state.requests[0]).toMatchObject({ phase: "error", message: "401 invalid key" });
  });

  it("sources of a progress event go to the run's card", async () => {
    const h = harness();
    await h.start();
    h.driver.triggerNow();
    await flushPromises();
    const runId = h.calls.suggest[0]!.runId;
    const hit = { chunkId: "c1", documentName: "Guide.md", chunkIndex: 3, text: "Pro costs 12", score: 0.2 };
    h.emit("coach:progress", { runId, phase: "generating", message: "Writing", sources: [hit] });
    expect(h.state.suggestions[0]!.sources).toEqual([hit]);
    expect(h.state.requests[0]).toMatchObject({ phase: "generating", message: "Writing" });
  });

  it("a refused command fails the card with the error's text", async () => {
    const h = harness();
    await h.start();
    h.driver.triggerNow();
    await flushPromises();
    h.suggests.get(h.calls.suggest[0]!.runId)!.reject(new Error("cloud_ai_error:no_credits"));
    await flushPromises();
    expect(h.state.suggestions[0]).toMatchObject({ status: "error", text: t("cloud.ai.noCredits") });
  });

  it("keeps five cards and mirrors at most two", async () => {
    const h = harness();
    await h.start();
    for (let i = 0; i < 6; i += 1) {
      h.driver.triggerNow();
      await flushPromises();
    }
    expect(h.state.suggestions.map((c) => c.id)).toEqual(["run-6", "run-5", "run-4", "run-3", "run-2"]);
    expect(h.calls.broadcast.every((list) => list.length <= 2)).toBe(true);
    // Each new suggestion supersedes the one before.
    expect(h.calls.cancel).toEqual(["run-1", "run-2", "run-3", "run-4", "run-5"]);
    expect(h.state.suggestions[1]!.status).toBe("cancelled");
  });

  it("gives the local service at least 90 seconds", async () => {
    const h = harness({ provider: "local", timeoutMs: 30000 });
    await h.start();
    h.driver.triggerNow();
    await flushPromises();
    expect(h.calls.suggest[0]!.timeoutMs).toBe(90000);
  });

  it.each([
    ["not recording", { active: false }, "inactive"],
    ["a short transcript", { finalTranscript: "  eleven chr  " }, "short-transcript"],
  ])("does not start when %s", async (_, changes, reason) => {
    const h = harness();
    await h.start();
    h.set(changes);
    h.driver.triggerNow();
    await flushPromises();
    expect(h.calls.suggest).toHaveLength(0);
    expect(h.state.lastTriggerReason).toBe(reason);
  });
});

describe("the automatic loop", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const decision = (wait: number, extra: Record<string, unknown> = {}) => ({
    action: "suggest",
    confidence: 0.9,
    probabilities: { wait, suggest: 1 - wait, research: 0 },
    model: "jev-1.13.0",
    inputTokens: 10,
    outputTokens: 1,
    elapsedMs: 5,
    ...extra,
  });

  const tickOnce = (_h?: unknown) => vi.advanceTimersByTimeAsync(4000);

  it("asks the detector on its timer, once per window, and never for a short one", async () => {
    const h = harness();
    await h.start();
    h.set({ finalTranscript: "x".repeat(11) });
    await tickOnce(h);
    expect(h.calls.decide).toHaveLength(0);

    h.set({ finalTranscript: SPEECH });
    await tickOnce(h);
    expect(h.calls.decide).toHaveLength(1);
    expect(h.calls.decide[0]).toMatchObject({ transcript: SPEECH, provider: "jev", model: "jev-1.13.0", timeoutMs: 6000 });
    // A decision in flight holds the next one back.
    await tickOnce(h);
    expect(h.calls.decide).toHaveLength(1);
    h.decides.get(h.calls.decide[0]!.runId)!.resolve(decision(0.9, { action: "wait" }));
    await tickOnce(h);
    await tickOnce(h);
    expect(h.calls.decide).toHaveLength(1);
    h.set({ finalTranscript: `${SPEECH} And is there a trial?` });
    await tickOnce(h);
    expect(h.calls.decide).toHaveLength(2);
  });

  it.each([
    ["p 0.75 under the 0.8 threshold", 0.25, 0.8, {}, "skipped", "ch.dec.belowThreshold", false],
    ["p 0.75 over a 0.7 threshold", 0.25, 0.7, {}, "complete", "ch.dec.suggest", true],
    ["a 0.3 threshold taken as 0.8", 0.25, 0.3, {}, "skipped", "ch.dec.belowThreshold", false],
    ["a 0.99 threshold taken as 0.8", 0.15, 0.99, {}, "complete", "ch.dec.suggest", true],
    ["the action wait under the threshold", 0.9, 0.8, { action: "wait" }, "skipped", "ch.dec.wait", false],
    [
      "the action wait over the threshold, research ahead",
      0.1,
      0.8,
      { action: "wait", probabilities: { wait: 0.1, suggest: 0.3, research: 0.6 } },
      "complete",
      "ch.dec.research",
      true,
    ],
  ])("%s", async (_, wait, threshold, extra, phase, message, acts) => {
    const h = harness({ jev: { minActionProbability: threshold } });
    await h.start();
    await tickOnce(h);
    h.decides.get(h.calls.decide[0]!.runId)!.resolve(decision(wait, extra));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.requests.find((r) => r.kind === "decision")).toMatchObject({ phase, message: t(message) });
    expect(h.calls.suggest).toHaveLength(acts ? 1 : 0);
  });

  it("does not run while paused, and pausing cancels the decision in flight", async () => {
    const h = harness();
    await h.start();
    await tickOnce(h);
    const runId = h.calls.decide[0]!.runId;
    h.driver.setPaused(true);
    expect(h.calls.cancelDecision).toEqual([runId]);
    h.decides.get(runId)!.resolve(decision(0));
    await tickOnce(h);
    await tickOnce(h);
    expect(h.calls.suggest).toHaveLength(0);
    expect(h.calls.decide).toHaveLength(1);
  });

  it("a project change cancels the running decision and suggestion, and late answers are dropped", async () => {
    const h = harness();
    await h.start();
    h.driver.triggerNow();
    await vi.advanceTimersByTimeAsync(0);
    const suggestion = h.calls.suggest[0]!.runId;
    h.emit("coach:delta", { type: "done", runId: suggestion, reason: "complete" });
    h.set({ finalTranscript: `${SPEECH} More.` });
    await tickOnce(h);
    const decisionId = h.calls.decide[0]!.runId;

    h.set({ activeProjectId: "p2", activeProjectName: "Sales" });
    expect(h.calls.cancelDecision).toEqual([decisionId]);
    expect(h.state.requests.find((r) => r.id === decisionId)).toMatchObject({
      phase: "cancelled",
      message: t("ch.cancel.projectChanged"),
    });
    h.decides.get(decisionId)!.resolve(decision(0));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.calls.suggest).toHaveLength(1);
  });

  it("a cancel-all while the provider settings are built drops the run silently", async () => {
    const h = harness();
    await h.start();
    const release = h.holdProviderConfig();
    h.driver.triggerNow();
    await vi.advanceTimersByTimeAsync(0);
    h.driver.cancelPending();
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.calls.suggest).toHaveLength(0);
    expect(h.state.suggestions[0]!.status).toBe("cancelled");
  });

  it("a run whose done event never arrives stops holding the detector back", async () => {
    const h = harness();
    await h.start();
    h.driver.triggerNow();
    await vi.advanceTimersByTimeAsync(0);
    h.suggests.get(h.calls.suggest[0]!.runId)!.resolve(null);
    await tickOnce(h);
    expect(h.calls.decide).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(DONE_GRACE_MS);
    expect(h.state.suggestions[0]!.status).toBe("error");
    expect(h.calls.decide).toHaveLength(1);
  });
});

describe("questions", () => {
  it("a question cancels the streaming suggestion and resolves with the answer", async () => {
    const h = harness();
    await h.start();
    h.driver.triggerNow();
    await flushPromises();
    const asking = h.driver.elaborateNow("What does Pro cost?", true);
    await flushPromises();
    expect(h.state.suggestions[0]!.status).toBe("cancelled");
    const input = h.calls.elaborate[0]!;
    expect(input).toMatchObject({ investigate: true, userFocus: "What does Pro cost?", transcript: SPEECH, timeoutMs: 90000 });
    const result = { answer: "12 €", rag: { hits: [{ chunkId: "a" }, { chunkId: "b" }] } };
    h.elaborates.get(input.runId)!.resolve(result);
    await expect(asking).resolves.toBe(result);
    expect(h.state.requests[0]).toMatchObject({ kind: "question", phase: "complete", message: t("ch.q.done", { count: 2 }) });
  });

  it("a consultation that changes while the question is prepared fails as cancelled", async () => {
    const h = harness();
    await h.start();
    const release = h.holdProviderConfig();
    const asking = h.driver.elaborateNow("What does Pro cost?", false);
    await flushPromises();
    h.set({ systemDoc: "Answer briefly." });
    release();
    await expect(asking).rejects.toThrow(t("ch.err.cancelled"));
    expect(h.calls.elaborate).toHaveLength(0);
  });

  it.each([
    ["a service's refusal", { message: "openai 401 Unauthorized: {\"error\":\"bad key\"}" }, "err.ai.keyRefused"],
    ["the cloud's refusal", "cloud_ai_error:busy", "cloud.ai.busy"],
  ])("says %s in words once: the record and the failure hold the same sentence", async (_, failure, key) => {
    const h = harness();
    await h.start();
    const asking = h.driver.elaborateNow("What does Pro cost?", false);
    await flushPromises();
    h.elaborates.get(h.calls.elaborate[0]!.runId)!.reject(failure);
    const error = await asking.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CoachFailure);
    expect((error as Error).message).toBe(t(key));
    expect(h.state.requests[0]).toMatchObject({ kind: "question", phase: "error", message: t(key) });
  });

  it.each([
    ["the coach is off", { config: { enabled: false } }, "ch.err.disabled"],
    ["nothing to ask", { active: false }, "ch.err.emptyQuestion"],
  ])("refuses when %s", async (_, changes, key) => {
    const h = harness();
    await h.start();
    h.set(changes as Partial<DriverInputs>);
    await expect(h.driver.elaborateNow(" ", false)).rejects.toThrow(t(key));
  });
});
