import assert from "node:assert/strict";
import { test } from "node:test";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { startSpeechDouble } from "./support/speechDoubles.mjs";
import { serveOnLoopback, useSession } from "./support/session.mjs";

// The Zazaduzud through the real core, end to end: the page sends ai_coach_decide,
// ai_coach_suggest and ai_coach_elaborate to the core, which asks the help detector's double
// (TypeSafe's JEV API, at TYPESAFE_API_BASE) and a language-model double (the Ollama chat
// API, at the address the settings give). So the commands' argument names are the core's.
// Live text comes from the cloud speech double.

const DEVICE_TOKEN = "device-token-coach-core";
const DETECTOR_KEY = "ts-test-key";
const MODEL = "qwen2.5:3b";
const SUGGESTION = ["- Offer the annual", " plan\n", "- Ask how many seats", " they need"];

/**
 * The detector and the model on one loopback server; what they were sent is kept.
 * The detector says "suggest" the first time and "wait" afterwards.
 */
async function startModelDoubles() {
  /** @type {Array<{ authorization: string | undefined, body: any }>} */
  const detector = [];
  /** @type {any[]} */
  const chats = [];
  const { base, stop } = await serveOnLoopback(async (req, res) => {
    let text = "";
    for await (const chunk of req) text += chunk;
    const body = text ? JSON.parse(text) : null;
    if (req.method === "POST" && req.url === "/v1/systemone") {
      detector.push({ authorization: req.headers.authorization, body });
      const first = detector.length === 1;
      const probabilities = first ? { wait: 0.1, suggest: 0.85, research: 0.05 } : { wait: 0.95, suggest: 0.04, research: 0.01 };
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          answers: { action: { type: "choice", choice: first ? "suggest" : "wait", probabilities, confidence: 0.9 } },
          model: "jev-1.13.0",
          usage: { input_tokens: 40, output_tokens: 1 },
        }),
      );
      return;
    }
    if (req.method === "POST" && req.url === "/api/chat") {
      chats.push(body);
      res.writeHead(200, { "Content-Type": "application/x-ndjson" });
      const at = new Date().toISOString();
      for (const piece of SUGGESTION) {
        res.write(`${JSON.stringify({ model: MODEL, created_at: at, message: { role: "assistant", content: piece }, done: false })}\n`);
      }
      res.end(
        `${JSON.stringify({ model: MODEL, created_at: at, message: { role: "assistant", content: "" }, done: true, done_reason: "stop" })}\n`,
      );
      return;
    }
    res.writeHead(404).end();
  });
  return {
    base,
    detector,
    chats,
    stop,
  };
}

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof startModelDoubles>>} */
let models;

useSession(async (session) => {
  const cloud = session.keep(await startSpeechDouble({ kind: "cloud", secret: DEVICE_TOKEN }));
  models = session.keep(await startModelDoubles());
  ({ core, browser } = await session.open(
    { env: { ...cloud.coreEnv, TYPESAFE_API_BASE: models.base, TYPESAFE_API_KEY: DETECTOR_KEY } },
    { micFile: await session.toneFile(60) },
  ));
});

const COACH = {
  enabled: true,
  provider: "ollama",
  providerExplicit: true,
  providers: { ollama: { url: "", model: MODEL } },
  decider: "jev",
  automatic: true,
  ragEnabled: false,
  responseMode: "bullets",
  minIntervalMs: 500,
  windowSec: 90,
  timeoutMs: 30000,
  jev: { model: "jev-1.13.0", timeoutMs: 6000, minActionProbability: 0.8 },
};

async function saveSettings() {
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  const aiCoach = { ...COACH, providers: { ollama: { url: models.base, model: MODEL } } };
  await invokeFromTest(core, "save_config", {
    config: { ...config, transcription: { ...(config.transcription ?? {}), provider: "cloud" }, aiCoach },
  });
}

/** @param {() => boolean} check */
async function until(check, what = "condition") {
  for (let i = 0; i < 600; i += 1) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test("during a recording the core asks the detector, then streams the model's suggestion into the panel", async () => {
  await saveSettings();
  const { page, problems } = await openMainPage(browser, core);
  /** @type {string[]} */
  const sent = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith("/ipc/ai_coach_")) sent.push(path.slice("/ipc/".length));
  });

  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByRole("button", { name: "Start recording" }).click();
  await page.getByRole("heading", { name: "Recording in progress" }).waitFor();
  const panel = page.getByTestId("coach-panel");
  const card = panel.getByTestId("coach-card");
  await card.getByText("Ask how many seats they need").waitFor({ timeout: 30_000 });
  await panel.locator('[data-testid="coach-card"][data-status="complete"]').waitFor();

  // The page's commands reached the core, and the core's requests reached the doubles.
  assert.ok(sent.includes("ai_coach_decide") && sent.includes("ai_coach_suggest"), sent.join(", "));
  const decision = models.detector[0];
  assert.equal(decision?.authorization, `Bearer ${DETECTOR_KEY}`);
  assert.equal(decision?.body.model, "jev-1.13.0");
  assert.match(decision?.body.state.transcript, /hello everyone/i);
  const chat = models.chats[0];
  assert.equal(chat?.model, MODEL);
  assert.equal(chat?.stream, true);
  assert.match(JSON.stringify(chat?.messages), /hello everyone/i);

  // Later looks say "wait": no second suggestion.
  await until(() => models.detector.length >= 2, "a second look");
  assert.equal(models.chats.length, 1);

  await dock.getByRole("button", { name: "Finish and save" }).click();
  await toastShown(page, "Recording saved");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a question without recording is answered by the model through the core", async () => {
  await saveSettings();
  models.chats.length = 0;
  const { page, problems } = await openMainPage(browser, core);
  await page.getByRole("button", { name: "Try Zazaduzud without recording" }).click();
  await page.getByTestId("consultation").waitFor();
  const panel = page.getByTestId("coach-panel");
  await panel.getByLabel("Question for the Zazaduzud").fill("How much is Pro?");
  await panel.getByRole("button", { name: "Ask", exact: true }).click();

  const answer = panel.getByTestId("coach-answer");
  await answer.getByText("Ask how many seats they need").waitFor({ timeout: 30_000 });
  assert.equal(models.chats.length, 1);
  assert.equal(models.chats[0].model, MODEL);
  assert.match(JSON.stringify(models.chats[0].messages), /How much is Pro\?/);
  assert.deepEqual(problems, []);
  await page.close();
});
