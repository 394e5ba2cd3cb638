// The engine panel's states that are not the happy path, in both languages, at the default
// size and at 1024×700: an engine the user started (Parlova uses it, never stops it), a
// chosen model that is not downloaded, and the model catalog without network. Each state
// must fit its containers and read at 4.5:1 in the light theme; pictures go to test-output.
import assert from "node:assert/strict";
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

useSession(async (session) => {
  // The user's own engine on the port Parlova looks at first.
  const userEngine = session.keep(await startFakeEngine(await session.scratch()));
  ({ core, browser } = await session.open({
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
      const { page, problems, dialog, panel } = await openEnginePanel(browser, core, { ...lang, size });
      assert.equal(await dialog.getByLabel(lang.service).inputValue(), "local");

      await panel.getByText(lang.external).waitFor();
      assert.equal(await panel.getByRole("button", { name: lang.stop }).count(), 0);
      await panel.getByText(lang.missing).waitFor();
      await panel.scrollIntoViewIfNeeded();
      await assertFits(page, `engine panel ${label}`);
      await screenshot(page, `engine-panel-user-engine-${label}`);

      await panel.getByRole("button", { name: lang.choose }).click();
      const catalog = page.getByRole("dialog", { name: lang.catalog });
      await catalog.getByText(lang.offline).waitFor({ timeout: 30_000 });
      await catalog.locator(".mb-machine").waitFor();
      await catalog.getByRole("button", { name: lang.retry }).waitFor();
      await assertFits(page, `model catalog offline ${label}`);
      await screenshot(page, `engine-catalog-offline-${label}`);

      // Keyboard alone: Escape closes the catalog and leaves the settings open.
      await page.keyboard.press("Escape");
      await catalog.waitFor({ state: "detached" });
      await panel.waitFor();
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}
