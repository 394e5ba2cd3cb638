import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, watchPage } from "./support/browser.mjs";
import { invokeFromTest, startCore } from "./support/core.mjs";

/** @type {import("./support/core.mjs").Core} */
let core;
/** @type {Awaited<ReturnType<typeof launchBrowser>>} */
let browser;

before(async () => {
  core = await startCore();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
});

test("the widget shows the mirrored recording state and follows it", async () => {
  await invokeFromTest(core, "broadcast_recording_state", {
    state: { isRecording: true, isPaused: false, duration: 3.5 },
  });

  const page = await browser.context.newPage();
  const problems = watchPage(page, core.origin);
  await page.goto(`${core.origin}/?token=${core.token}&window=widget#/widget`);
  const state = page.getByTestId("widget-state");

  // Published before the widget opened: read from the core at start.
  await state.filter({ hasText: "recording 3.5s" }).waitFor();
  assert.equal(page.url(), `${core.origin}/#/widget`);

  // Published while it is open: followed through the event stream.
  await page.locator('[data-testid="widget-state"][data-listening="true"]').waitFor();
  await invokeFromTest(core, "broadcast_recording_state", {
    state: { isRecording: true, isPaused: true, duration: 12 },
  });
  await state.filter({ hasText: "paused 12s" }).waitFor();
  await invokeFromTest(core, "broadcast_recording_state", {
    state: { isRecording: false, isPaused: false, duration: 0 },
  });
  await state.filter({ hasText: "idle" }).waitFor();

  assert.deepEqual(problems, []);
  await page.close();
});
