import assert from "node:assert/strict";
import { cp, symlink } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { openMainPage } from "./support/browser.mjs";
import { answerAsChatModel, coachProvider } from "./support/chatDouble.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { walkDialog } from "./support/dialogs.mjs";
import { placeTinySearchModel, screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

// A companion wiki from a fresh home: a Morvane project whose server is built on the
// official MCP SDK is linked, trusted through the dialog, and then searched and cited by
// a consultation, against the real core. The language model is a small OpenAI-compatible
// double that cites the page it was given.

const here = dirname(fileURLToPath(import.meta.url));
const FIXTURE = join(here, "../../tests/fixtures/morvane_project");
const NODE_MODULES = join(here, "../node_modules");
const ANSWER = "The standard plan costs 40 euros per seat and month [sales/pricing.md#0].";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {string} */
let work;
/** @type {import("./support/session.mjs").LoopbackServer} */
let model;
/** @type {string[]} */
const prompts = [];

useSession(async (session) => {
  work = await session.scratch();
  await cp(FIXTURE, join(work, "proj"), { recursive: true });
  await symlink(NODE_MODULES, join(work, "proj", "node_modules"));
  model = await session.serve(answerAsChatModel({ answer: () => ANSWER, onPrompt: (body) => prompts.push(body) }));
  ({ core, browser } = await session.open({ prepare: placeTinySearchModel, env: { PARLOVA_RAG_MODEL_HUB: "http://127.0.0.1:9" } }));
});

test("a linked Morvane wiki is trusted through the dialog, then searched and cited by a consultation", async () => {
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: {
      ...config,
      aiCoach: {
        enabled: true,
        automatic: false,
        ragEnabled: true,
        ...coachProvider(model),
        timeoutMs: 60000,
      },
    },
  });
  let { page, problems } = await openMainPage(browser, core);
  const folder = join(work, "proj", "wiki", "sales");
  await page.route(
    (url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|open",
    (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(folder) }),
  );

  // A new wiki, and the folder inside the Morvane project linked to it.
  await page.locator(".wiki-picker .wiki-picker-trigger").click();
  await page.getByRole("dialog", { name: "Choose a wiki" }).getByRole("button", { name: "Manage wikis" }).click();
  const workspace = () => page.locator(".kb-workspace");
  await workspace().getByRole("button", { name: "New wiki" }).click();
  await workspace().getByRole("heading", { name: "Wiki 1" }).waitFor();
  const panel = () => workspace().getByRole("region", { name: "Connected folders of the wiki" });
  await panel().getByRole("button", { name: "Link folder" }).click();

  // The dialog names what would run.
  const dialog = () => page.getByRole("dialog", { name: "Run this wiki's server?" });
  await dialog().waitFor();
  await dialog().getByText(join(work, "proj"), { exact: true }).waitFor();
  await dialog().getByText(join(work, "proj", "scripts", "morvane", "launch-plugin.mjs"), { exact: true }).waitFor();
  await dialog().getByText(/node .*launch-plugin\.mjs mcp\/server\.js$/).waitFor();
  await dialog().getByText(/^[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}$/).waitFor();
  await screenshot(page, "wiki-trust-dialog");

  // "Not now": the wiki says it waits, with the action; nothing ran.
  await dialog().getByRole("button", { name: "Not now" }).click();
  await dialog().waitFor({ state: "detached" });
  await workspace().locator(".kb-list-item").getByText("Waits for trust").waitFor();
  const notice = () => workspace().locator(".kb-trust-notice");
  await notice().getByText("Its server waits for your trust").waitFor();
  await screenshot(page, "wiki-trust-waiting");
  const [status] = /** @type {any[]} */ (await invokeFromTest(core, "wiki_trust_status", { projectId: await wikiId() }));
  assert.equal(status.trusted, false);

  assert.deepEqual(problems, []);
  await page.close();

  // The same states in Spanish on a small window: the list, the dialog, and the
  // consultation's line when the wiki is tried before it is trusted.
  const es = await openMainPage(browser, core);
  await es.page.evaluate(() => localStorage.setItem("parlova.locale", "es"));
  await es.page.setViewportSize({ width: 1024, height: 700 });
  await es.page.reload();
  await es.page.getByText("— v1.8.3 —").waitFor();
  await es.page.locator(".wiki-picker .wiki-picker-trigger").click();
  await es.page.locator(".wiki-picker-popover button").filter({ hasText: "Gestionar wikis" }).click();
  const esWorkspace = es.page.locator(".kb-workspace");
  await esWorkspace.locator(".kb-list-item").getByText("Espera confianza").waitFor();
  await esWorkspace.locator(".kb-trust-notice").getByRole("button", { name: "Revisar y confiar" }).click();
  const esDialog = es.page.getByRole("dialog", { name: "¿Ejecutar el servidor de esta wiki?" });
  await esDialog.getByText("Orden que se ejecutará").waitFor();
  await screenshot(es.page, "wiki-trust-dialog-es-1024");
  await walkDialog(es.page, esDialog, { name: "trust question (es)", back: null, escape: false });
  await esDialog.getByRole("button", { name: "Ahora no" }).click();
  await esDialog.waitFor({ state: "detached" });
  await esWorkspace.getByRole("button", { name: "Probar wiki" }).click();
  await esDialog.waitFor();
  await es.page.keyboard.press("Escape");
  await esDialog.waitFor({ state: "detached" });
  await es.page.getByTestId("coach-panel").getByText(/^El servidor de la wiki Wiki 1 espera tu confianza/).waitFor();
  await screenshot(es.page, "wiki-trust-coach-es-1024");
  assert.deepEqual(es.problems, []);
  await es.page.evaluate(() => localStorage.removeItem("parlova.locale"));
  await es.page.close();

  // Reviewed again, from the keyboard, and trusted.
  ({ page, problems } = await openMainPage(browser, core));
  await page.route(
    (url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|open",
    (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(folder) }),
  );
  await page.locator(".wiki-picker .wiki-picker-trigger").click();
  await page.getByRole("dialog", { name: "Choose a wiki" }).getByRole("button", { name: "Manage wikis" }).click();
  await notice().getByRole("button", { name: "Review and trust" }).click();
  await dialog().waitFor();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await dialog().waitFor({ state: "detached" });
  await notice().waitFor({ state: "detached" });
  await panel().locator(".kb-folder").getByText(/Wiki up to date · 2 documents/).waitFor({ timeout: 60_000 });

  // Tried: the consultation searches the wiki through the server and cites its page.
  await workspace().getByRole("button", { name: "Try wiki" }).click();
  const coach = page.getByTestId("coach-panel");
  await coach.getByLabel("Question for the Zazaduzud").fill("How much does the standard plan cost per seat?");
  await coach.getByRole("button", { name: "Ask", exact: true }).click();
  const answer = coach.getByTestId("coach-answer");
  await answer.getByText(/The standard plan costs 40 euros per seat and month/).waitFor({ timeout: 60_000 });
  await answer.getByRole("button", { name: /^Source 1: sales\/pricing\.md/ }).waitFor();
  assert.match(prompts.at(-1) ?? "", /40 euros/, "the page's text went to the model");
  await answer.getByRole("button", { name: /Consultation details/ }).click();
  await answer.getByText(/^Find in wiki: /).first().waitFor({ state: "attached" });
  await screenshot(page, "wiki-trust-consulted");
  assert.deepEqual(problems, []);
  await page.close();

  async function wikiId() {
    const list = /** @type {any[]} */ (await invokeFromTest(core, "rag_list_projects"));
    return list[0].id;
  }
});
