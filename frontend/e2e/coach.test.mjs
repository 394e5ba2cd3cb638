import assert from "node:assert/strict";
import { test } from "node:test";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { walkDialog } from "./support/dialogs.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { startSpeechDouble } from "./support/speechDoubles.mjs";
import { useSession } from "./support/session.mjs";

// The Zazaduzud against the real core for everything but its own commands: the
// coach's commands (detector, suggestion, elaborated answer, cancel) are answered
// in the browser by a double of the core that speaks their argument and result
// shapes, and the run's events are sent through the real core's event stream.
// Live text comes from the cloud speech double.

const DEVICE_TOKEN = "device-token-coach";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  const cloud = session.keep(await startSpeechDouble({ kind: "cloud", secret: DEVICE_TOKEN }));
  ({ core, browser } = await session.open({ env: cloud.coreEnv }, { micFile: await session.toneFile(60) }));
});

/** @param {Record<string, unknown>} aiCoach */
async function saveSettings(aiCoach) {
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: { ...config, transcription: { ...(config.transcription ?? {}), provider: "cloud" }, aiCoach },
  });
}

/**
 * @param {string} event
 * @param {unknown} payload
 */
async function emitFromCore(event, payload) {
  const response = await fetch(`${core.origin}/emit/${encodeURIComponent(event)}`, {
    method: "POST",
    headers: { "X-Parlova-Token": core.token, "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
  assert.equal(response.status, 200);
}

/** @param {() => boolean} check */
async function until(check, what = "condition") {
  for (let i = 0; i < 600; i += 1) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/**
 * Answers the coach's commands on a page. Each call is kept with its arguments;
 * `hold` keeps a command's answer back until the test releases it.
 * @param {import("playwright-core").Page} page
 * @param {Record<string, (args: any) => unknown>} answers
 */
async function fakeCoachCommands(page, answers) {
  /** @type {Array<{ name: string, args: any, release: (value: unknown) => void }>} */
  const calls = [];
  await page.route(`${core.origin}/ipc/ai_coach_*`, async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.slice("/ipc/".length));
    const args = JSON.parse(route.request().postData() ?? "{}");
    const answer = answers[name];
    /** @type {(value: unknown) => void} */
    let release = () => {};
    const held = new Promise((resolve) => (release = resolve));
    calls.push({ name, args, release });
    const value = answer ? await answer(args) : null;
    const body = value === HOLD ? await held : value;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  });
  return calls;
}

/**
 * The n-th call of a command the double answered.
 * @param {Array<{ name: string, args: any, release: (value: unknown) => void }>} calls
 * @param {string} name
 */
function callOf(calls, name, n = 0) {
  const call = calls.filter((c) => c.name === name)[n];
  if (!call) throw new Error(`no call ${n} of ${name}`);
  return call;
}
const HOLD = Symbol("hold");

const COACH = {
  enabled: true,
  provider: "parlova-cloud",
  providerExplicit: true,
  decider: "parlova-cloud",
  automatic: true,
  ragEnabled: true,
  responseMode: "bullets",
  minIntervalMs: 500,
  windowSec: 90,
  timeoutMs: 30000,
  jev: { model: "jev-1.13.0", timeoutMs: 6000, minActionProbability: 0.8 },
};

test("during a recording the detector decides, a suggestion streams into the panel and the widget, and completes on its done event", async () => {
  await saveSettings(COACH);
  const { page, problems } = await openMainPage(browser, core);
  let decisions = 0;
  const calls = await fakeCoachCommands(page, {
    // The first look acts; later ones keep listening.
    ai_coach_decide: () => {
      decisions += 1;
      const wait = decisions === 1 ? 0.1 : 0.95;
      return {
        action: decisions === 1 ? "suggest" : "wait",
        confidence: 0.9,
        probabilities: { wait, suggest: 1 - wait, research: 0 },
        model: "jev-1.13.0",
        inputTokens: 42,
        outputTokens: 1,
        elapsedMs: 12,
      };
    },
    ai_coach_suggest: () => HOLD,
    ai_coach_cancel: () => true,
    ai_coach_cancel_decision: () => null,
  });
  const widget = await browser.context.newPage();
  await widget.goto(`${core.origin}/?token=${core.token}&window=widget#/widget`);
  await widget.locator('[data-testid="widget"][data-listening="true"]').waitFor();

  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByRole("button", { name: "Start recording" }).click();
  await page.getByRole("heading", { name: "Recording in progress" }).waitFor();
  const panel = page.getByTestId("coach-panel");
  await panel.waitFor();

  // The detector is asked with the live text once there is enough of it.
  await until(() => calls.some((c) => c.name === "ai_coach_suggest"), "a suggestion run");
  const decide = callOf(calls, "ai_coach_decide");
  assert.equal(decide.args.input.provider, "parlova-cloud");
  assert.match(decide.args.input.transcript, /hello everyone/i);
  const suggest = callOf(calls, "ai_coach_suggest");
  const { runId } = suggest.args;
  assert.deepEqual(
    { kind: suggest.args.providerCfg.kind, projectId: suggest.args.projectId, responseMode: suggest.args.responseMode, timeoutMs: suggest.args.timeoutMs },
    { kind: "parlova-cloud", projectId: null, responseMode: "bullets", timeoutMs: 30000 },
  );

  await emitFromCore("coach:delta", { type: "start", runId, ts: Date.now() });
  await emitFromCore("coach:progress", { runId, phase: "generating", message: "Writing the suggestion" });
  await emitFromCore("coach:delta", { type: "delta", runId, text: "- Offer the annual plan\n" });
  await emitFromCore("coach:delta", { type: "delta", runId, text: "- Ask how many seats they need" });
  const card = panel.getByTestId("coach-card");
  await card.getByText("Ask how many seats they need").waitFor();
  await widget.locator(".widget-card li", { hasText: "Ask how many seats they need" }).waitFor();

  // The command returns before the run's last event: the card still writes.
  callOf(calls, "ai_coach_suggest").release(null);
  await page.waitForTimeout(300);
  assert.equal(await card.getAttribute("data-status"), "streaming");

  await emitFromCore("coach:delta", { type: "done", runId, reason: "complete" });
  await panel.locator('[data-testid="coach-card"][data-status="complete"]').waitFor();
  await card.getByText("Answer ready").waitFor();
  await widget.locator('.widget-card[data-status="complete"]').waitFor();
  assert.deepEqual(await widget.locator(".widget-card li").allTextContents(), ["› Offer the annual plan", "› Ask how many seats they need"]);

  // Cancelling a run that is still writing tells the core and marks the card.
  await panel.getByRole("button", { name: "Suggest now" }).click();
  await until(() => calls.filter((c) => c.name === "ai_coach_suggest").length === 2, "a second run");
  const second = callOf(calls, "ai_coach_suggest", 1);
  await panel.getByRole("button", { name: "Cancel requests" }).click();
  await until(() => calls.some((c) => c.name === "ai_coach_cancel" && c.args.runId === second.args.runId), "the cancel");
  await panel.locator('[data-testid="coach-card"][data-status="cancelled"]').waitFor();
  second.release(null);

  await dock.getByRole("button", { name: "Finish and save" }).click();
  await toastShown(page, "Recording saved");

  assert.deepEqual(problems, []);
  await widget.close();
  await page.close();
});

test("a question without recording gets an answer whose citations open their sources", async () => {
  await saveSettings({ ...COACH, automatic: false });
  const { page, problems } = await openMainPage(browser, core);
  const hits = [
    { chunkId: "k1", documentName: "Pricing.md", documentId: "d1", chunkIndex: 0, sourcePath: "/wiki/Pricing.md", text: "Pro costs 12 € per seat.", score: 0.12 },
    { chunkId: "k2", documentName: "Trials.md", documentId: "d2", chunkIndex: 2, sourcePath: "/wiki/Trials.md", text: "Every plan has a 14-day trial.", score: 0.2 },
  ];
  const calls = await fakeCoachCommands(page, {
    ai_coach_elaborate: () => ({
      answer: "## Answer\n- Pro costs **12 €** per seat [Pricing.md#0]\n- A trial lasts 14 days [Trials.md#2]\n- Discounts exist [Deals.md#1]\n<img src=x onerror=alert(1)>",
      rag: { projectId: null, projectName: null, projectPrompt: null, query: "How much is Pro?", context: "ctx", hits },
      toolSteps: [{ tool: "search_wiki", input: { query: "pro" }, resultSummary: "2 pages" }],
    }),
  });

  await page.getByRole("button", { name: "Try Zazaduzud without recording" }).click();
  await page.getByTestId("consultation").waitFor();
  const panel = page.getByTestId("coach-panel");
  await panel.getByLabel("Question for the Zazaduzud").fill("How much is Pro?");
  await panel.getByRole("button", { name: "Ask", exact: true }).click();

  const answer = panel.getByTestId("coach-answer");
  await answer.getByRole("heading", { name: "Answer" }).waitFor();
  const input = callOf(calls, "ai_coach_elaborate").args.input;
  assert.deepEqual(
    { userFocus: input.userFocus, transcript: input.transcript, investigate: input.investigate, kind: input.providerCfg.kind },
    { userFocus: "How much is Pro?", transcript: "", investigate: false, kind: "parlova-cloud" },
  );
  assert.equal(await answer.locator("img").count(), 0);
  await answer.getByText("[Deals.md#1]").waitFor();
  await answer.getByText("(unverified)").waitFor();

  const source = answer.getByRole("button", { name: "Source 2: Trials.md, section 3" });
  await source.click();
  const viewer = page.getByRole("dialog", { name: "Consulted sources" });
  await viewer.getByText("2 fragments from 2 files").waitFor();
  await viewer.getByText("Every plan has a 14-day trial.").waitFor();
  await screenshot(page, "coach-sources");
  await walkDialog(page, viewer, { name: "consulted sources", back: source });

  await answer.getByRole("button", { name: /Consultation details/ }).click();
  await answer.getByText("Search: 2 pages").waitFor({ state: "attached" });
  await screenshot(page, "coach-answer");

  // The activity holds the question; the technical log the core's lines.
  await emitFromCore("coach:log", { ts: Date.now(), level: "info", runId: input.runId, message: "elaborate provider=ParlovaCloud" });
  await panel.getByRole("button", { name: "View Zazaduzud activity" }).click();
  await panel.getByText("Question · Completed").first().waitFor();
  await panel.getByRole("button", { name: "Technical logs" }).click();
  await panel.getByText("elaborate provider=ParlovaCloud").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("the Zazaduzud settings store what they show", async () => {
  await saveSettings({ enabled: false, jev: { minActionProbability: 0.3 }, timeoutMs: 45000 });
  const { page, problems } = await openMainPage(browser, core);
  await page.getByRole("button", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("navigation").getByRole("button", { name: "Zazaduzud" }).click();

  // A threshold out of range shows the default; no key and no choice mean the cloud detector.
  await dialog.getByText("80 %").waitFor();
  assert.equal(await dialog.getByLabel("Help detector").inputValue(), "parlova-cloud");
  assert.equal(await dialog.getByLabel("TypeSafe API key").count(), 0);
  await dialog.getByText("Advanced").click();
  await dialog.getByText("Time limit: 45 s").waitFor();

  await dialog.getByRole("button", { name: "Turn on the Zazaduzud" }).click();
  // A slider takes its value as the user's drag would leave it.
  await dialog.getByLabel("Confidence needed to help").evaluate((el) => {
    const input = /** @type {HTMLInputElement} */ (el);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(input, "60");
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await dialog.getByLabel("Help detector").selectOption("jev");
  const key = dialog.getByLabel("TypeSafe API key");
  await key.fill("ts-secret-key");
  await key.press("Enter");
  // The tests' core has no session bus, so the key goes to the owner-only file and the hint says so.
  await dialog.getByText("Saved on this computer in a file only you can read.").waitFor();
  await dialog.getByLabel("Answer style").selectOption("elaborated");

  /** @type {any} */
  let saved;
  for (let i = 0; i < 100; i += 1) {
    saved = (await invokeFromTest(core, "get_config")).aiCoach;
    if (saved.responseMode === "elaborated") break;
    await page.waitForTimeout(50);
  }
  assert.equal(saved.enabled, true);
  assert.equal(saved.jev.minActionProbability, 0.6);
  assert.equal(saved.decider, "jev");
  assert.equal(saved.responseMode, "elaborated");
  assert.equal(saved.timeoutMs, 45000);
  assert.equal(JSON.stringify(saved).includes("ts-secret-key"), false);
  assert.equal(await invokeFromTest(core, "api_key_has", { choice: "jev" }), true);
  assert.deepEqual(problems, []);
  await page.close();
});
