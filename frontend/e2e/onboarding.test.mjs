import assert from "node:assert/strict";
import { test } from "node:test";
import { watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { walkDialog } from "./support/dialogs.mjs";
import { screenshot, writeLegacyRecordings } from "./support/fixtures.mjs";
import { startSpeechDouble } from "./support/speechDoubles.mjs";
import { useSession, withSession } from "./support/session.mjs";

// The first-run setup on a fresh home: the five steps, each with a choice that is refused and
// one that goes on, the 20-second test call from Chromium's fake microphone with live text
// from a loopback Deepgram, completion stored, the next start in the library, and the
// setup opened again from the settings.

const DEVICE_TOKEN = "device-token-e2e";
const DEEPGRAM_KEY = "dg-key-e2e";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  // The cloud has no credits left: its choice cannot go on.
  const cloud = session.keep(await startSpeechDouble({
    kind: "cloud",
    secret: DEVICE_TOKEN,
    credits: () => ({
      balance_mc: 0,
      balance_credits: 0,
      rates_mc_per_sec: { live: 14, live_multi: 16, file: 6, file_multi: 8 },
      estimate: { live_seconds: 0, file_seconds: 0 },
      cloud_paused: false,
    }),
  }));
  const deepgram = session.keep(await startSpeechDouble({ kind: "deepgram", secret: DEEPGRAM_KEY }));
  ({ core, browser } = await session.open(
    { env: { ...cloud.coreEnv, ...deepgram.coreEnv } },
    { firstRun: true, micFile: await session.toneFile(30) },
  ));
});

/**
 * Waits until appConfig, as the core reads it, satisfies `check`.
 * @param {(config: any) => boolean} check
 */
async function configWhere(check) {
  let config;
  for (let i = 0; i < 100; i++) {
    config = await invokeFromTest(core, "get_config");
    if (check(config)) return config;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`appConfig never matched; last: ${JSON.stringify(config)}`);
}

/** @param {import("playwright-core").Page} page */
const wizard = (page) => page.getByRole("dialog").filter({ has: page.locator(".ob-progress") });

/**
 * Presses Escape, in `field` when given, and waits until the page has drawn what followed.
 * @param {import("playwright-core").Page} page
 * @param {import("playwright-core").Locator} [field]
 */
async function pressEscape(page, field) {
  if (field) await field.press("Escape");
  else await page.keyboard.press("Escape");
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

test("a fresh home walks the five steps, records a test call that is not kept, and starts in the library next time", async () => {
  const existing = /** @type {{ id: string, name: string }} */ (await invokeFromTest(core, "rag_create_project", { input: { name: "Sales playbook" } }));
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const problems = watchPage(page, core.origin);
  // The system folder picker has no window here: it answers a folder that cannot be linked.
  await page.route(/\/ipc\/plugin(%3A|:)dialog(%7C|\|)open$/, (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify("/no/such/place/Pricing/") }),
  );
  await page.goto(core.url);

  // 1. Welcome: the language is set at once and stored.
  const dialog = wizard(page);
  await dialog.getByRole("heading", { name: "Let's set up Parlova" }).waitFor();
  assert.equal(await dialog.getByRole("list", { name: "Step 1 of 5" }).count(), 1);
  // Escape is no way out of the setup: only its buttons are.
  await pressEscape(page);
  assert.equal(await dialog.getByRole("list", { name: "Step 1 of 5" }).count(), 1, "Escape left the setup");
  assert.equal(await page.getByRole("button", { name: "Settings", exact: true }).count(), 0, "the title bar is minimal");
  const languages = dialog.getByRole("radiogroup", { name: "App language" });
  await languages.getByRole("radio", { name: "Español" }).click();
  await dialog.getByRole("heading", { name: "Vamos a configurar Parlova" }).waitFor();
  await configWhere((c) => c.appearance?.locale === "es");
  await screenshot(page, "onboarding-welcome-es");
  await dialog.getByRole("radiogroup", { name: "Idioma de la app" }).getByRole("radio", { name: "English" }).click();
  await dialog.getByRole("button", { name: "Start", exact: true }).click();

  // 2. Transcription: no credits, no local model and a blank key are refused; a key goes on.
  const services = dialog.getByRole("radiogroup", { name: "Transcription" });
  const next = dialog.getByRole("button", { name: "Continue" });
  await services.getByText("No credits left. Use this computer or your own key.").waitFor();
  assert.equal(await next.isDisabled(), true);
  await services.getByRole("radio", { name: /On this computer/ }).click();
  await services.getByText("Download a model below to continue.").waitFor();
  assert.equal(await next.isDisabled(), true);
  await services.getByRole("radio", { name: /My Deepgram key/ }).click();
  const key = dialog.getByLabel("Deepgram API key");
  await key.fill("   ");
  assert.equal(await next.isDisabled(), true);
  await key.fill(DEEPGRAM_KEY);
  // Escape in a field or a list belongs to it; the setup goes on with what was typed.
  await pressEscape(page, key);
  const language = dialog.getByLabel("Language of your calls");
  await language.focus();
  await pressEscape(page, language);
  assert.equal(await dialog.getByRole("list", { name: "Step 2 of 5" }).count(), 1, "Escape left the setup");
  assert.equal(await key.inputValue(), DEEPGRAM_KEY);
  await language.selectOption("en");
  await configWhere((c) => c.transcription?.provider === "own");
  // The key went to the key store, like the other services' keys.
  assert.equal(await invokeFromTest(core, "get_deepgram_api_key"), DEEPGRAM_KEY);
  await screenshot(page, "onboarding-transcription");
  await next.click();

  // 3. Zazaduzud: switched on at the first visit; switched off, it stays off.
  const coach = dialog.getByRole("button", { name: "Turn on the Zazaduzud" });
  await configWhere((c) => c.aiCoach?.enabled === true);
  // The settings are written before the switch is drawn again.
  await coach.and(dialog.locator('[aria-pressed="true"]')).waitFor();
  await dialog.getByRole("group", { name: "How it works" }).waitFor();
  await coach.click();
  await dialog.getByRole("button", { name: "Back" }).click();
  await dialog.getByRole("button", { name: "Continue" }).click();
  await coach.and(dialog.locator('[aria-pressed="false"]')).waitFor();
  await configWhere((c) => c.aiCoach?.enabled === false);
  await dialog.getByRole("button", { name: "Continue" }).click();

  // 4. Wiki: a folder that cannot be linked leaves no project behind; an existing one goes on.
  const wikis = dialog.getByRole("radiogroup", { name: "Wiki for the test call" });
  assert.equal(await wikis.getByRole("radio", { name: /Sales playbook/ }).getAttribute("aria-checked"), "true");
  await wikis.getByRole("radio", { name: /A folder of mine/ }).click();
  await wikis.getByText("Folder: Pricing").waitFor();
  await dialog.getByRole("button", { name: "Start test call" }).click();
  await dialog.getByRole("alert").getByText(/The wiki could not be prepared: .+/).waitFor();
  const projects = /** @type {Array<{ name: string }>} */ (await invokeFromTest(core, "rag_list_projects"));
  assert.deepEqual(projects.map((p) => p.name), ["Sales playbook"]);
  await screenshot(page, "onboarding-wiki-failed");
  await wikis.getByRole("radio", { name: /Sales playbook/ }).click();
  await dialog.getByRole("button", { name: "Start test call" }).click();

  // 5. The test call: 20 seconds from the fake microphone, its text shown, nothing kept.
  const strip = page.getByRole("region", { name: "Test call" });
  await strip.getByText(/Test call · \d+ s/).waitFor({ timeout: 30_000 });
  await strip.getByText("Read this out loud:").waitFor();
  await page.getByRole("region", { name: "Live transcript" }).getByText("hello everyone thanks for joining", { exact: true }).waitFor({ timeout: 30_000 });
  await screenshot(page, "onboarding-test-call");
  const result = page.getByRole("dialog", { name: "Test call finished" });
  await result.waitFor({ timeout: 60_000 });
  await result.getByText(/Transcription works \(\d+ words heard\)\./).waitFor();
  await result.getByText("The Zazaduzud is off.").waitFor();
  await result.getByText("The test call is not saved.").waitFor();
  await screenshot(page, "onboarding-result");
  await walkDialog(page, result, { name: "test call result", back: null, escape: false });
  await pressEscape(page);
  assert.equal(await result.count(), 1, "Escape closed the test call's result");
  assert.equal(await invokeFromTest(core, "get_config").then((c) => c.onboarding), undefined, "completion waits for a way out");
  await result.getByRole("button", { name: "Finish" }).click();
  await result.waitFor({ state: "detached" });
  const done = await configWhere((c) => typeof c.onboarding?.completedAt === "string");
  assert.equal(done.onboarding.skipped, false);
  assert.match(done.onboarding.completedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(await invokeFromTest(core, "load_recordings"), [], "the test call was not saved");
  // The chosen wiki is the one the next recording uses.
  await page.locator(".wiki-picker .wiki-picker-trigger .wiki-picker-value").filter({ hasText: existing.name }).waitFor();

  // The next start goes straight to the library.
  await page.reload();
  await page.getByText("— v1.8.3 —").waitFor();
  await page.getByRole("button", { name: "Settings", exact: true }).first().waitFor();
  assert.equal(await wizard(page).count(), 0);

  // Run setup again brings it back at its first step; Skip setup stores that it was skipped.
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Appearance" }).click();
  await settings.getByRole("button", { name: "Run setup again" }).click();
  await wizard(page).getByRole("heading", { name: "Let's set up Parlova" }).waitFor();
  assert.equal(await settings.count(), 0, "the settings closed");
  await wizard(page).getByRole("button", { name: "Skip setup" }).click();
  await wizard(page).waitFor({ state: "detached" });
  const skipped = await configWhere((c) => c.onboarding?.skipped === true);
  assert.notEqual(skipped.onboarding.completedAt, done.onboarding.completedAt);

  assert.deepEqual(problems, []);
  await page.close();
});

test("an existing user with recordings is never asked: the setup is marked done at once", () =>
  withSession(async (session) => {
    const other = await session.startCore({ prepare: (home) => writeLegacyRecordings(home, [{ title: "Kick-off", days: 1 }]) });
    const page = await browser.context.newPage();
    const problems = watchPage(page, other.origin);
    await page.goto(other.url);
    await page.getByText("Kick-off").first().waitFor();
    let config;
    for (let i = 0; i < 100 && !config?.onboarding; i++) {
      config = /** @type {any} */ (await invokeFromTest(other, "get_config"));
      if (!config.onboarding) await page.waitForTimeout(100);
    }
    assert.equal(config.onboarding.skipped, false);
    assert.equal(typeof config.onboarding.completedAt, "string");
    assert.equal(await wizard(page).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  }));
