import assert from "node:assert/strict";
import { test } from "node:test";
import { openMainPage, watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

// No sound server for the core, whatever the run offers: with a live system audio a press
// rightly records that alone.
useSession(async (session) => ({ core, browser } = await session.open({ env: { PULSE_SERVER: "unix:/nonexistent" } })));

/**
 * Sends an event to every window, as the main window's page does.
 * @param {string} name
 * @param {unknown} payload
 */
async function emitFromMain(name, payload) {
  const response = await fetch(`${core.origin}/emit/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: { "X-Parlova-Token": core.token, "X-Parlova-Window": "main", "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
  assert.equal(response.status, 200, await response.text());
}

/** @param {import("playwright-core").Page} page */
async function openWidget(page) {
  // The window grows by the reason's row when a start failed.
  await page.setViewportSize({ width: 300, height: 132 + 64 });
  await page.goto(`${core.origin}/?token=${core.token}&window=widget#/widget`);
  await page.locator('[data-testid="widget"][data-listening="true"]').waitFor();
}

// The browser here has no microphone and the core no sound server: a real start fails.
test("a press on the widget that the main window cannot record says why, in the widget and the dock, and keeps nothing", async () => {
  const before = await invokeFromTest(core, "load_recordings");
  const main = await openMainPage(browser, core);
  const dock = main.page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByText("Ready to record").waitFor();
  const page = await browser.context.newPage();
  const problems = watchPage(page, core.origin);
  await openWidget(page);
  const status = page.getByTestId("widget-status");
  const failure = page.getByTestId("widget-failure");
  assert.equal(await status.textContent(), "ready");

  await page.getByRole("button", { name: "Record" }).click();
  await failure.waitFor({ timeout: 30_000 });
  const reason = (await failure.textContent()) ?? "";
  assert.match(reason, /^Could not start the recording\. /);
  assert.equal(await status.textContent(), "not recording");
  assert.equal(await page.getByTestId("widget-time").textContent(), "00:00");
  // The main window's dock says the same, and no recording shows as running.
  await dock.getByRole("status").filter({ hasText: reason }).waitFor();
  assert.equal(await dock.getByLabel("Recording time").count(), 0);
  assert.deepEqual(await invokeFromTest(core, "load_recordings"), before);
  const state = /** @type {{ isRecording: boolean }} */ (await invokeFromTest(core, "get_recording_state"));
  assert.equal(state.isRecording, false);

  assert.deepEqual(problems, []);
  assert.deepEqual(main.problems, []);
  await page.close();
  await main.page.close();
});

test("the widget says why a press started no recording, until a recording starts or the next press", async () => {
  const page = await browser.context.newPage();
  const problems = watchPage(page, core.origin);
  await openWidget(page);
  const status = page.getByTestId("widget-status");
  const failure = page.getByTestId("widget-failure");
  assert.equal(await status.textContent(), "ready");

  const reason = "Could not start the recording. Could not access the microphone or system audio. Check the permissions.";
  await emitFromMain("recording:start-failed", { message: reason });
  await failure.filter({ hasText: reason }).waitFor();
  assert.equal(await page.getByRole("alert").textContent(), reason);
  assert.equal(await status.textContent(), "not recording");
  // All of it fits the window, above the foot.
  const text = await failure.boundingBox();
  const foot = await page.locator(".widget-foot").boundingBox();
  assert.ok(text && foot && text.y + text.height <= foot.y && foot.y + foot.height <= 132 + 64, JSON.stringify({ text, foot }));
  await screenshot(page, "widget-start-failed");

  // A recording that starts puts the reason away.
  await invokeFromTest(core, "broadcast_recording_state", { state: { isRecording: true, isPaused: false, duration: 1, audio: "both" } });
  await failure.waitFor({ state: "detached" });
  assert.equal(await status.textContent(), "recording · mic + system");

  // So does the next press, at once: it is a new try.
  await invokeFromTest(core, "broadcast_recording_state", { state: { isRecording: false, isPaused: false, duration: 0 } });
  await emitFromMain("recording:start-failed", { message: reason });
  await failure.waitFor();
  await page.getByRole("button", { name: "Record" }).click();
  await failure.waitFor({ state: "detached" });
  assert.equal(await status.textContent(), "ready");

  // A payload without a reason changes nothing.
  await emitFromMain("recording:start-failed", { message: "  " });
  await emitFromMain("recording:start-failed", null);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await failure.count(), 0);

  assert.deepEqual(problems, []);
  await page.close();
});
