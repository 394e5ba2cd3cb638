import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { openMainPage, watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot, writeLegacyRecordings } from "./support/fixtures.mjs";
import { contrastFaults } from "./support/layout.mjs";
import { useSession } from "./support/session.mjs";

// What a new user meets beyond the main path, in a browser tab: no control that cannot act
// (the sound server explained where "Configure audio" leads, no file manager to open, a page
// without its key saying how to open Parlova), and the states axe-core walks that the main
// walk never reaches: a title being renamed, a long transcription log, a speech model
// downloading, and the Zazaduzud's error in the dark theme.

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {() => void} */
let dropDownload = () => {};

useSession(async (session) => {
  const micFile = await session.toneFile(20);
  // A speech model hub that announces the whole file, sends a little and then waits.
  const dropped = new Promise((resolve) => (dropDownload = () => resolve(undefined)));
  const hub = await session.serve((req, res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": "147951465" });
    res.write(Buffer.alloc(2_500_000, 1));
    void dropped.then(() => res.destroy());
  });
  ({ core, browser } = await session.open(
    {
      prepare: (home) => writeLegacyRecordings(home, [{ title: "Quarterly review with the regional sales leads", days: 1 }]),
      env: {
        PARLOVA_DEVICE_TOKEN: "",
        PARLOVA_API_BASE: "http://127.0.0.1:9",
        PARLOVA_RAG_MODEL_HUB: "http://127.0.0.1:9",
        PARLOVA_STT_MODEL_BASE: `${hub.base}/`,
        PULSE_SERVER: "unix:/nonexistent",
      },
    },
    { micFile },
  ));
  // The held download is let go before anything else ends.
  session.atEnd(() => dropDownload());
});

/** Opens the recording made before the core started (a second click would close it again). */
async function openRecording(/** @type {import("playwright-core").Page} */ page) {
  const row = page.locator(".rec-row").filter({ hasText: "Quarterly review with the regional sales leads" }).locator(".row-main");
  if ((await row.getAttribute("aria-current")) === null) await row.click();
  await page.locator("article.playback").waitFor();
}

test("in a browser tab every control can act, and a page without its key says how to open Parlova", async () => {
  const { page, problems } = await openMainPage(browser, core);

  // Without a sound server, "Configure audio" leads to where system audio is explained.
  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByRole("button", { name: "Start recording" }).click();
  await dock.getByRole("button", { name: "Configure audio" }).click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  const note = settings.getByTestId("system-audio-note");
  await note.getByText(/through the system's sound server \(PulseAudio or PipeWire\)/).waitFor();
  assert.ok(await note.isVisible(), "the explanation is in view when the section opens");
  await screenshot(page, "first-hour-system-audio-explained");
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
  await dock.getByRole("button", { name: "Finish and save" }).click();
  await dock.getByRole("button", { name: "Start recording" }).waitFor({ timeout: 30_000 });

  // No file manager beside a tab: neither "Show in folder" nor the About section's "Open".
  await openRecording(page);
  const view = page.locator("article.playback");
  await view.getByRole("button", { name: "Summary", exact: true }).waitFor();
  assert.equal(await view.getByRole("button", { name: "Show in folder" }).count(), 0);
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  await settings.locator(".settings-nav-item", { hasText: "About" }).click();
  await settings.getByText("v1.8.3").first().waitFor();
  assert.equal(await settings.getByRole("button", { name: "Open", exact: true }).count(), 0);
  await page.keyboard.press("Escape");
  assert.deepEqual(problems, []);
  await page.close();

  // The bare address, without the key the program printed.
  const bare = await browser.context.newPage();
  const bareProblems = watchPage(bare, core.origin);
  await bare.goto(`${core.origin}/`);
  await bare
    .getByRole("alert")
    .getByText("This page was opened without its key: open Parlova at the address it printed when it started, the one ending in ?token=…", { exact: true })
    .waitFor();
  assert.doesNotMatch(await bare.locator("body").innerText(), /IPC call|refused/);
  await screenshot(bare, "first-hour-page-without-key");
  await assertAccessible(bare, "page without its key");
  assert.deepEqual(bareProblems, []);
  await bare.close();
});

test("axe finds nothing blocking in a rename, a long log, a model download and a coach error in the dark", async () => {
  const { page, problems } = await openMainPage(browser, core);
  await page.setViewportSize({ width: 1024, height: 700 });
  await openRecording(page);
  const view = page.locator("article.playback");

  // The title being renamed.
  await view.locator("h1.pb-title").dblclick();
  await view.getByRole("textbox", { name: "Title of the recording" }).waitFor();
  await assertAccessible(page, "rename");
  await page.keyboard.press("Escape");

  // A log long enough to scroll: every Transcribe without a token adds two entries.
  for (let i = 0; i < 12; i++) {
    await view.getByRole("button", { name: "Open recording actions" }).click();
    await view.getByRole("menuitem", { name: "Transcribe", exact: true }).click();
    await page.waitForFunction((n) => document.querySelectorAll("ol.log-list > li").length >= n, (i + 1) * 2);
  }
  const list = view.getByRole("list", { name: "Transcription log" });
  assert.ok(await list.evaluate((el) => el.scrollHeight > el.clientHeight), "the log scrolls");
  await assertAccessible(page, "long log");
  await screenshot(page, "first-hour-long-log");

  // A speech model on its way.
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", { config: { ...config, transcription: { ...(config.transcription ?? {}), provider: "local" } } });
  await page.reload();
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.locator(".settings-nav-item", { hasText: "Transcription" }).click();
  const base = settings.locator(".tr-model[data-model=base]");
  await base.getByRole("button", { name: "Download" }).click();
  await base.getByRole("progressbar", { name: "Downloading Base (multilingual)" }).waitFor();
  await base.getByRole("button", { name: /^Downloading \d+%$/ }).waitFor();
  await assertAccessible(page, "model download");
  await screenshot(page, "first-hour-model-download");
  dropDownload();
  // The dropped download ends: the model is offered again and the panel says why.
  await base.getByRole("button", { name: "Download", exact: true }).waitFor();
  await settings
    .locator(".tr-error")
    .getByText("The model download failed: The model did not arrive. Check the internet connection and try again.", { exact: true })
    .waitFor();
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });

  // The Zazaduzud's error, in the dark theme: a service that refuses the connection.
  await invokeFromTest(core, "save_config", {
    config: {
      ...config,
      appearance: { ...(config.appearance ?? {}), theme: "dark" },
      aiCoach: {
        enabled: true,
        provider: "openai-compat",
        providerExplicit: true,
        providers: { "openai-compat": { url: "http://127.0.0.1:9/v1", model: "double", apiKey: "test-key" } },
      },
    },
  });
  await page.evaluate(() => localStorage.setItem("parlova-theme", "dark"));
  await page.reload();
  await page.locator('html[data-theme="dark"]').waitFor();
  const coach = page.getByTestId("coach-panel");
  await coach.getByRole("button", { name: "Consult", exact: true }).click();
  await coach.getByLabel("Question for the Zazaduzud").fill("How much does the standard plan cost?");
  await coach.getByRole("button", { name: "Ask", exact: true }).click();
  const error = coach.locator(".coach-error");
  await error.waitFor({ timeout: 60_000 });
  assert.doesNotMatch(await error.innerText(), /Couldn't|os error|\{"/);
  await assertAccessible(page, "coach error, dark");
  assert.deepEqual((await contrastFaults(page)).filter((f) => f.includes("coach-error")), []);
  await screenshot(page, "first-hour-coach-error-dark");
  assert.deepEqual(problems, []);
  await page.close();
});
