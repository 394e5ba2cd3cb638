// The engine panel's states that are not the happy path, in both languages, at the default
// size and at 1024×700: an engine the user started (Stop unloads its models and leaves it
// running), a chosen model that is not downloaded, and the model catalog without network
// while a day-old copy of it lies on disk. Each state must fit its containers and read at
// 4.5:1 in the light theme; pictures go to test-output.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { openEnginePanel } from "./support/enginePanel.mjs";
import { freePort, startFakeEngine } from "./support/fakeEngine.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { contrastFaults, overflowFaults } from "./support/layout.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {number} */
let userPort;

/**
 * The user's engine's API, straight from the test: a GET, or a POST of `body`.
 * @param {string} path
 * @param {object} [body]
 */
async function userEngineCall(path, body) {
  const res = await fetch(`http://127.0.0.1:${userPort}${path}`, body ? { method: "POST", body: JSON.stringify(body) } : {});
  assert.equal(res.status, 200, `${path} answered ${res.status}`);
  return res.json();
}

const USER_MODEL = "llama3.2:1b";
const STALE_MODEL = "stale-catalog-model";
const TYPED_MODEL = "mistral:7b";
const DEFAULT_MODEL = "qwen2.5:3b-instruct-q4_K_M";

useSession(async (session) => {
  // The user's own engine on the port Parlova looks at first, with a model of its own.
  const userEngine = session.keep(await startFakeEngine(await session.scratch()));
  userPort = userEngine.port;
  await userEngineCall("/api/pull", { model: USER_MODEL, stream: false });
  ({ core, browser } = await session.open({
    // The catalog as fetched a day and an hour ago: too old to answer without the network.
    prepare: async (home) => {
      const dir = join(home, "parlova", "engine");
      await mkdir(dir, { recursive: true });
      const entry = { name: STALE_MODEL, summary: "kept from yesterday", capabilities: [], tags: [{ paramsB: 1, size: "1b" }], pullCountDisplay: "1M", pullCount: 1000000 };
      const fetchedAt = Math.floor(Date.now() / 1000) - 25 * 3600;
      await writeFile(join(dir, "ollama_catalog.json"), JSON.stringify({ fetched_at: fetchedAt, entries: [entry] }));
    },
    env: {
      PARLOVA_OLLAMA_PORT: String(userEngine.port),
      // No network: nothing listens where the catalog would come from.
      PARLOVA_ENGINE_LIBRARY_BASE: `http://127.0.0.1:${await freePort()}`,
    },
  }));
});

const LANGUAGES = [
  {
    locale: "en",
    settings: "Settings",
    service: "AI service",
    external: "Parlova did not start this engine",
    unloaded: "Its models were unloaded from memory. The engine keeps running, because Parlova did not start it.",
    running: "• running",
    missing: "qwen2.5:3b-instruct-q4_K_M is not downloaded yet.",
    choose: /choose/,
    catalog: "Model catalog",
    offline: "The model catalog cannot be reached right now",
    retry: "Retry",
    stop: "Stop engine",
  },
  {
    locale: "es",
    settings: "Ajustes",
    service: "Servicio de IA",
    external: "Parlova no inició este motor",
    unloaded: "Sus modelos se liberaron de la memoria. El motor sigue en marcha, porque Parlova no lo inició.",
    running: "• en marcha",
    missing: "qwen2.5:3b-instruct-q4_K_M aún no está descargado.",
    choose: /elegir/,
    catalog: "Catálogo de modelos",
    offline: "No se puede acceder ahora al catálogo de modelos",
    retry: "Reintentar",
    stop: "Detener motor",
  },
];

/**
 * @param {import("playwright-core").Page} page
 * @param {string} what
 */
async function assertFits(page, what) {
  assert.deepEqual(await overflowFaults(page), [], `${what}: controls outside their containers`);
  assert.deepEqual(await contrastFaults(page), [], `${what}: text below 4.5:1`);
}

for (const lang of LANGUAGES) {
  for (const size of [null, { width: 1024, height: 700 }]) {
    const label = `${lang.locale}${size ? "-1024x700" : ""}`;
    test(`a user's engine, a model to download and the offline catalog, in ${label}`, async () => {
      // The user's engine holds a model in memory.
      await userEngineCall("/api/generate", { model: USER_MODEL, prompt: "hi", stream: false });
      assert.deepEqual((await userEngineCall("/api/ps")).models.map((/** @type {{name: string}} */ m) => m.name), [USER_MODEL]);

      const { page, problems, dialog, panel } = await openEnginePanel(browser, core, { ...lang, size });
      assert.equal(await dialog.getByLabel(lang.service).inputValue(), "local");

      await panel.getByText(lang.external).waitFor();
      await panel.getByText(lang.missing).waitFor();
      await panel.scrollIntoViewIfNeeded();
      await assertFits(page, `engine panel ${label}`);
      await screenshot(page, `engine-panel-user-engine-${label}`);

      // Stop gives the engine's memory back and leaves the engine running, and says so.
      await panel.getByRole("button", { name: lang.stop }).click();
      await panel.getByText(lang.unloaded).waitFor();
      assert.deepEqual((await userEngineCall("/api/ps")).models, []);
      assert.equal((await userEngineCall("/api/version")).version, "0.5.7");
      await panel.getByText(lang.running).waitFor();
      await panel.getByText(lang.external).waitFor();
      await panel.getByRole("button", { name: lang.stop }).waitFor();
      await assertFits(page, `engine panel after stop ${label}`);
      await screenshot(page, `engine-panel-user-engine-stopped-${label}`);

      await panel.getByRole("button", { name: lang.choose }).click();
      const catalog = page.getByRole("dialog", { name: lang.catalog });
      await catalog.getByText(lang.offline).waitFor({ timeout: 30_000 });
      await catalog.locator(".mb-machine").waitFor();
      // Offline, yesterday's list is not passed off as the catalog, and the core's words stay
      // in the log.
      const shown = await catalog.innerText();
      assert.ok(!shown.includes(STALE_MODEL), shown);
      assert.ok(!/fetch:|couldn.t|refused/i.test(shown), shown);
      await catalog.getByRole("button", { name: lang.retry }).waitFor();
      await assertFits(page, `model catalog offline ${label}`);
      await screenshot(page, `engine-catalog-offline-${label}`);

      // Keyboard alone: Escape closes the catalog and leaves the settings open.
      await page.keyboard.press("Escape");
      await catalog.waitFor({ state: "detached" });
      await panel.waitFor();

      // Enter in the tag field picks the model, and the catalog stays closed: the key does not
      // go on to press the button that gets the focus back.
      await panel.getByRole("button", { name: lang.choose }).click();
      await catalog.locator(".mb-foot input").fill(`  ${TYPED_MODEL} `);
      await catalog.locator(".mb-foot input").press("Enter");
      await panel.locator(".engine-choose .mono", { hasText: TYPED_MODEL }).waitFor();
      assert.equal(await page.getByRole("dialog", { name: lang.catalog }).count(), 0);
      // The model the other runs expect, chosen back the same way.
      await panel.getByRole("button", { name: lang.choose }).click();
      await catalog.locator(".mb-foot input").fill(DEFAULT_MODEL);
      await catalog.locator(".mb-foot input").press("Enter");
      await panel.locator(".engine-choose .mono", { hasText: DEFAULT_MODEL }).waitFor();
      assert.equal(await page.getByRole("dialog", { name: lang.catalog }).count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}
