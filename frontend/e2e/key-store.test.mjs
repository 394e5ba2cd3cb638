import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { openMainPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { startKeyring } from "./support/keyring.mjs";
import { contrastFaults, overflowFaults } from "./support/layout.mjs";
import { useSession } from "./support/session.mjs";

// A core that keeps keys in a real Secret Service (GNOME Keyring on a private bus) whose
// keyring gets locked while the program runs: the core gives the keyring up for its file and
// the settings say so, in plain words, in both languages.

/** @type {import("./support/keyring.mjs").Keyring} */
let keyring;
/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  keyring = session.keep(await startKeyring());
  ({ core, browser } = await session.open({ sessionBus: keyring.address }));
});

const TEXTS = {
  en: {
    settings: "Settings",
    section: "Transcription",
    notice:
      "The system key store did not answer. Until Parlova restarts, keys are saved on this computer in a file only you can read, and the keys in the system key store are not used.",
  },
  es: {
    settings: "Ajustes",
    section: "Transcripción",
    notice:
      "El almacén de claves del sistema no respondió. Hasta que Parlova se reinicie, las claves se guardan en este equipo en un archivo que solo tú puedes leer, y no se usan las del almacén del sistema.",
  },
};

/**
 * @param {import("playwright-core").Page} page
 * @param {"en" | "es"} locale
 */
async function openSettings(page, locale) {
  await page.getByRole("button", { name: TEXTS[locale].settings, exact: true }).click();
  const dialog = page.getByRole("dialog", { name: TEXTS[locale].settings });
  await dialog.getByRole("region", { name: TEXTS[locale].section }).waitFor();
  return dialog;
}

/**
 * @param {import("playwright-core").Page} page
 * @param {string} what
 */
async function assertLooksRight(page, what) {
  assert.deepEqual(await overflowFaults(page), [], `${what}: controls outside their containers`);
  assert.deepEqual(await contrastFaults(page), [], `${what}: text below 4.5:1`);
  await assertAccessible(page, what);
}

test("a keyring locked while the program runs is given up, and the settings say where keys go", async () => {
  assert.equal(await invokeFromTest(core, "api_key_store_kind"), "secret-service");
  await invokeFromTest(core, "api_key_set", { choice: "deepgram", key: "dg-in-the-keyring" });
  assert.equal(await invokeFromTest(core, "api_key_has", { choice: "deepgram" }), true);

  const { page, problems } = await openMainPage(browser, core);
  const dialog = await openSettings(page, "en");
  const notice = dialog.getByTestId("key-store-notice");
  assert.equal(await notice.count(), 0, "no notice while the keyring serves");

  // The desktop locks the keyring; nobody on this bus can ask for its password.
  await keyring.lock();
  assert.equal(await invokeFromTest(core, "api_key_has", { choice: "deepgram" }), false);
  // Said at once on the open screen, by the core's event.
  await notice.waitFor();
  assert.equal(await notice.textContent(), TEXTS.en.notice);
  assert.equal(await invokeFromTest(core, "api_key_store_kind"), "file-fallback");

  // A key saved now goes to the file, and is found there.
  await invokeFromTest(core, "api_key_set", { choice: "openai", key: "sk-while-locked" });
  assert.equal(await invokeFromTest(core, "api_key_has", { choice: "openai" }), true);

  await assertLooksRight(page, "settings with the key store notice (en)");
  await screenshot(page, "key-store-fallback-en");
  await page.setViewportSize({ width: 1024, height: 700 });
  await assertLooksRight(page, "settings with the key store notice (en, 1024x700)");
  await screenshot(page, "key-store-fallback-en-1024x700");
  // Keyboard alone: the notice takes no focus, and Escape still closes the settings.
  await page.keyboard.press("Tab");
  assert.equal(await notice.evaluate((el) => el.contains(document.activeElement)), false);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a page opened after the fallback shows the notice in Spanish from the core's status", async () => {
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", { config: { ...config, appearance: { ...(config.appearance ?? {}), locale: "es" } } });
  const { page, problems } = await openMainPage(browser, core);
  await page.evaluate(() => localStorage.setItem("parlova.locale", "es"));
  await page.reload();
  await page.getByRole("button", { name: TEXTS.es.settings, exact: true }).waitFor();
  const dialog = await openSettings(page, "es");
  const notice = dialog.getByTestId("key-store-notice");
  await notice.waitFor();
  assert.equal(await notice.textContent(), TEXTS.es.notice);
  // The Zazaduzud section, which holds the services' keys, says it too.
  await dialog.getByRole("navigation").getByRole("button", { name: "Zazaduzud" }).click();
  await dialog.getByRole("region", { name: "Zazaduzud" }).getByTestId("key-store-notice").waitFor();
  await assertLooksRight(page, "settings with the key store notice (es)");
  await screenshot(page, "key-store-fallback-es");
  await page.setViewportSize({ width: 1024, height: 700 });
  await assertLooksRight(page, "settings with the key store notice (es, 1024x700)");
  await screenshot(page, "key-store-fallback-es-1024x700");
  assert.deepEqual(problems, []);
  await page.close();
});
