import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { openMainPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";
import { startSpeechDouble } from "./support/speechDoubles.mjs";

// The Zazaduzud's consultation and the wikis, against the real core: the consultation's wiki
// is chosen in the wiki picker, and the answer shown and a question under way are dropped only
// when the instructions of the wiki in use change, not when a wiki is added or another wiki's
// instructions change. The coach's own commands are answered in the browser by a double that
// speaks their shapes; everything else (the wikis, their instructions) is the core's.

const DEVICE_TOKEN = "device-token-coach-wikis";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  const cloud = session.keep(await startSpeechDouble({ kind: "cloud", secret: DEVICE_TOKEN }));
  ({ core, browser } = await session.open({ env: { PARLOVA_API_BASE: cloud.http, PARLOVA_DEVICE_TOKEN: DEVICE_TOKEN } }));
});

/** @param {() => boolean} check */
async function until(check, what = "condition") {
  for (let i = 0; i < 600; i += 1) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const HOLD = Symbol("hold");

/**
 * Answers the coach's commands on a page, keeping each call; `HOLD` keeps an answer back
 * until the test releases the call.
 * @param {import("playwright-core").Page} page
 * @param {Record<string, (args: any) => unknown>} answers
 */
async function fakeCoachCommands(page, answers) {
  /** @type {Array<{ name: string, args: any, release: (value: unknown) => void }>} */
  const calls = [];
  await page.route(`${core.origin}/ipc/ai_coach_*`, async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.slice("/ipc/".length));
    const args = JSON.parse(route.request().postData() ?? "{}");
    /** @type {(value: unknown) => void} */
    let release = () => {};
    const held = new Promise((resolve) => (release = resolve));
    calls.push({ name, args, release });
    const value = answers[name] ? await answers[name](args) : null;
    const body = value === HOLD ? await held : value;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  });
  return calls;
}

/** @param {string} text */
const answer = (text) => ({
  answer: text,
  rag: { projectId: null, projectName: null, projectPrompt: null, query: "", context: "", hits: [] },
  toolSteps: [],
});

/**
 * Changes a wiki's instructions in the settings' wiki workspace, as the user does.
 * @param {import("playwright-core").Page} page
 * @param {string} name
 * @param {string} instructions
 */
async function editInstructions(page, name, instructions) {
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Wikis" }).click();
  await settings.locator(".kb-list-item").filter({ hasText: name }).click();
  await settings.getByRole("heading", { name }).waitFor();
  const disclosure = settings.getByRole("button", { name: "Advanced tools" });
  if ((await disclosure.getAttribute("aria-expanded")) !== "true") await disclosure.click();
  const tools = settings.getByRole("region", { name: "Advanced tools of the wiki" });
  const field = tools.getByRole("textbox", { name: "Instructions" });
  await field.fill(instructions);
  await field.press("Tab");
  return settings;
}

/** @param {string} name */
async function promptOf(name) {
  const list = /** @type {Array<{ name: string, prompt: string | null }>} */ (await invokeFromTest(core, "rag_list_projects"));
  return list.find((p) => p.name === name)?.prompt ?? null;
}

test("the consultation keeps its answer and question until the instructions of its own wiki change", async () => {
  const ventas = /** @type {{ id: string }} */ (
    await invokeFromTest(core, "rag_create_project", { input: { name: "Ventas", color: "#38bdf8", prompt: "Cite the price list." } })
  );
  await invokeFromTest(core, "rag_create_project", { input: { name: "Soporte", color: "#f472b6", prompt: "Be brief." } });
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: {
      ...config,
      aiCoach: { enabled: true, provider: "parlova-cloud", providerExplicit: true, automatic: false, ragEnabled: true, timeoutMs: 30000 },
    },
  });

  const { page, problems } = await openMainPage(browser, core);
  let asked = 0;
  const calls = await fakeCoachCommands(page, {
    ai_coach_elaborate: () => (++asked === 1 ? answer("Pro costs **12 €** per seat.") : HOLD),
    ai_coach_cancel: () => true,
  });

  // The consultation's wiki is chosen in the wiki picker: searched, with its state shown.
  await page.getByRole("button", { name: "Try Zazaduzud without recording" }).click();
  const consultation = page.getByTestId("consultation");
  await consultation.waitFor();
  const trigger = consultation.locator(".wiki-picker-trigger");
  await trigger.getByText("No wiki").waitFor();
  await trigger.click();
  const popover = consultation.getByRole("dialog", { name: "Choose a wiki" });
  await popover.getByRole("searchbox", { name: "Search wikis" }).fill("ven");
  assert.equal(await popover.getByRole("option").count(), 2);
  await popover.getByRole("option", { name: /^Ventas/ }).waitFor();
  await popover.getByRole("button", { name: "Manage wikis" }).waitFor();
  await popover.getByRole("searchbox", { name: "Search wikis" }).press("ArrowDown");
  await popover.getByRole("searchbox", { name: "Search wikis" }).press("Enter");
  await trigger.getByText("Ventas").waitFor();
  await trigger.getByText(/No connected folders/).waitFor();
  await consultation.getByRole("group", { name: "Instructions of wiki Ventas" }).getByText("Cite the price list.").waitFor();
  await screenshot(page, "coach-consultation-wiki");
  await assertAccessible(page, "the consultation with its wiki chosen");

  // An answer in the consultation.
  const panel = page.getByTestId("coach-panel");
  const question = panel.getByLabel("Question for the Zazaduzud");
  await question.fill("How much is Pro?");
  await panel.getByRole("button", { name: "Ask", exact: true }).click();
  const shown = panel.getByTestId("coach-answer");
  await shown.getByText("per seat.").waitFor();
  assert.equal(calls.find((c) => c.name === "ai_coach_elaborate")?.args.input.projectId, ventas.id);

  // A new wiki and another wiki's instructions leave the answer where it is.
  let settings = await editInstructions(page, "Soporte", "Answer in one line.");
  for (let i = 0; i < 100 && (await promptOf("Soporte")) !== "Answer in one line."; i++) await page.waitForTimeout(50);
  assert.equal(await promptOf("Soporte"), "Answer in one line.");
  await settings.getByRole("button", { name: "New wiki" }).click();
  await settings.getByRole("heading", { name: "Wiki 3" }).waitFor();
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
  await shown.getByText("per seat.").waitFor();
  assert.equal(await question.inputValue(), "How much is Pro?");
  assert.equal(calls.filter((c) => c.name === "ai_coach_cancel").length, 0);

  // A question under way is cancelled, and the answer area rebuilt, when the consultation's
  // own wiki gets new instructions.
  await question.fill("And the annual plan?");
  await panel.getByRole("button", { name: "Ask", exact: true }).click();
  await until(() => calls.filter((c) => c.name === "ai_coach_elaborate").length === 2, "the second question");
  const pending = calls.filter((c) => c.name === "ai_coach_elaborate")[1];
  await panel.getByRole("button", { name: "Consulting…" }).waitFor();
  settings = await editInstructions(page, "Ventas", "Quote the annual price too.");
  await until(() => calls.some((c) => c.name === "ai_coach_cancel" && c.args.runId === pending?.args.input.runId), "the cancel of the question");
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
  await panel.getByRole("button", { name: "Ask", exact: true }).waitFor();
  assert.equal(await panel.getByTestId("coach-answer").count(), 0);
  assert.equal(await question.inputValue(), "");
  await consultation.getByRole("group", { name: "Instructions of wiki Ventas" }).getByText("Quote the annual price too.").waitFor();
  pending?.release(null);

  assert.deepEqual(problems, []);
  await page.close();
});
