// The Zazaduzud's panel says each thing once and offers nothing that does nothing: a failed
// consultation is said in one place, and Suggest now waits for a recording, and for its live
// text, and says so. In
// both languages, through the real core and a double of the maker's cloud with no credits.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { trackCalls } from "./support/settled.mjs";
import { useSession } from "./support/session.mjs";
import { shownText, wordingFaults } from "./support/shownText.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {import("./support/session.mjs").LoopbackServer} */
let cloud;

const LANGUAGES = /** @type {const} */ ([
  {
    locale: "en",
    size: { width: 1280, height: 800 },
    consult: "Try Zazaduzud without recording",
    question: "Question for the Zazaduzud",
    meeting: "In a meeting",
    suggest: "Suggest now",
    why: "Suggest now works once a recording runs.",
    noText: "Suggest now works only with live text, and this recording has none.",
    dock: "Recording controls",
    record: "Start recording",
    finish: "Finish and save",
  },
  {
    locale: "es",
    size: { width: 1024, height: 700 },
    consult: "Probar el Zazaduzud sin grabar",
    question: "Pregunta para el Zazaduzud",
    meeting: "En reunión",
    suggest: "Sugerir ahora",
    why: "Sugerir ahora funciona cuando hay una grabación en marcha.",
    noText: "Sugerir ahora solo funciona con texto en directo, y esta grabación no lo tiene.",
    dock: "Controles de grabación",
    record: "Empezar grabación",
    finish: "Terminar y guardar",
  },
]);

useSession(async (session) => {
  // The maker's cloud with no credits left: its AI refuses every request with 402. Live text
  // is still being opened while a recording runs (its preflight is never answered), so a
  // refusal there cannot race the check that Suggest now can be pressed.
  cloud = await session.serve((req, res) => {
    req.resume();
    if (req.url?.startsWith("/v1/stt/preflight")) return;
    req.on("end", () => {
      res.writeHead(402, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: "no_credits" }));
    });
  });
  core = await session.startCore({ env: { PARLOVA_API_BASE: cloud.base, PARLOVA_DEVICE_TOKEN: "device-token-coach" } });
  browser = await session.launchBrowser({ micFile: await session.toneFile(30) });
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: { ...config, aiCoach: { ...(config.aiCoach ?? {}), enabled: true, automatic: false, decider: "jev", provider: "parlova-cloud" } },
  });
});

/** @param {{ locale: string, size: { width: number, height: number } }} L */
async function openIn(L) {
  const page = await browser.context.newPage();
  await page.setViewportSize(L.size);
  await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
  const problems = watchPage(page, core.origin);
  const calls = trackCalls(page);
  await page.goto(core.url);
  return { page, problems, calls };
}

for (const L of LANGUAGES) {
  test(`a failed consultation is said once, in ${L.locale}`, async () => {
    const { page, problems, calls } = await openIn(L);
    await page.getByRole("button", { name: L.consult }).click();
    const panel = page.getByTestId("coach-panel");
    const field = panel.getByLabel(L.question);
    await field.fill("What is the price of the Team plan?");
    await field.press("Enter");

    const alert = panel.getByRole("alert");
    await alert.waitFor({ timeout: 60_000 });
    const sentence = (await alert.innerText()).trim();
    assert.ok(sentence.length > 10, sentence);
    // Every answer of the consultation in and drawn: a second place would say it by now.
    await calls.settled();
    const shown = await shownText(page);
    assert.equal(shown.split(sentence).length - 1, 1, `said once:\n${shown}`);
    assert.equal(await panel.locator(".coach-status[data-error]").count(), 0);
    assert.equal(await page.getByRole("alert").count(), 1);
    // No notice tells of the same refusal beside it.
    const toasts = await page.evaluate(() => /** @type {any} */ (window).__parlovaToasts ?? []);
    assert.deepEqual(toasts, []);
    assert.deepEqual(await wordingFaults(page, { screen: "consultation failed", spanish: L.locale === "es", ownPaths: [core.home] }), []);
    await screenshot(page, `coach-consultation-failed-${L.locale}-${L.size.width}x${L.size.height}`);
    await assertAccessible(page, `a failed consultation in ${L.locale}`);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test(`Suggest now cannot be pressed until a recording runs, and says why, in ${L.locale}`, async () => {
    const { page, problems } = await openIn(L);
    const panel = page.getByTestId("coach-panel");
    await panel.getByRole("button", { name: L.meeting }).waitFor();
    const suggest = panel.getByRole("button", { name: L.suggest, exact: true });
    assert.equal(await suggest.isDisabled(), true);
    // Its description is the visible sentence that says why.
    const why = panel.getByText(L.why, { exact: true });
    assert.equal(await why.isVisible(), true);
    assert.equal(await suggest.getAttribute("aria-describedby"), await why.getAttribute("id"));
    // The keyboard passes over it: from the pause button the next stop is the activity button.
    await panel.locator(".coach-buttons button").first().focus();
    await page.keyboard.press("Tab");
    assert.notEqual(await page.evaluate(() => document.activeElement?.textContent), L.suggest);
    await screenshot(page, `coach-suggest-now-idle-${L.locale}-${L.size.width}x${L.size.height}`);
    await assertAccessible(page, `Suggest now without a recording in ${L.locale}`);

    // While a recording runs it can be pressed, and the sentence is gone.
    const dock = page.getByRole("contentinfo", { name: L.dock });
    await dock.getByRole("button", { name: L.record }).click();
    // The panel moves beside the live view: look for the button anew until it can be pressed.
    await panel.locator("button:enabled", { hasText: L.suggest }).waitFor({ timeout: 30_000 });
    assert.equal(await suggest.getAttribute("aria-describedby"), null);
    assert.equal(await panel.getByText(L.why, { exact: true }).count(), 0);
    await screenshot(page, `coach-suggest-now-recording-${L.locale}-${L.size.width}x${L.size.height}`);
    await dock.getByRole("button", { name: L.finish }).click();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test(`Suggest now cannot be pressed while a recording has no live text, and says why, in ${L.locale}`, async () => {
    const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
    const recording = config.recording ?? {};
    await invokeFromTest(core, "save_config", {
      config: { ...config, recording: { ...recording, autoTranscribeExplicit: true, autoTranscribe: false } },
    });
    try {
      const { page, problems } = await openIn(L);
      const panel = page.getByTestId("coach-panel");
      const dock = page.getByRole("contentinfo", { name: L.dock });
      await dock.getByRole("button", { name: L.record }).click();
      // The sentence replaces the one about the recording once the recording runs.
      const why = panel.getByText(L.noText, { exact: true });
      await why.waitFor({ timeout: 30_000 });
      const suggest = panel.getByRole("button", { name: L.suggest, exact: true });
      assert.equal(await suggest.isDisabled(), true);
      assert.equal(await suggest.getAttribute("aria-describedby"), await why.getAttribute("id"));
      assert.equal(await panel.getByText(L.why, { exact: true }).count(), 0);
      for (const size of [L.size, L.size.width === 1024 ? { width: 1280, height: 800 } : { width: 1024, height: 700 }]) {
        await page.setViewportSize(size);
        assert.equal(await why.isVisible(), true);
        await screenshot(page, `coach-suggest-now-no-text-${L.locale}-${size.width}x${size.height}`);
        await assertAccessible(page, `Suggest now without live text in ${L.locale} at ${size.width}×${size.height}`);
      }
      await dock.getByRole("button", { name: L.finish }).click();
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      const now = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
      await invokeFromTest(core, "save_config", { config: { ...now, recording } });
    }
  });
}
