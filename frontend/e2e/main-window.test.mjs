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

test("the page served by the core shows the version, from the core's origin only", async () => {
  const page = await browser.context.newPage();
  const problems = watchPage(page, core.origin);

  const response = await page.goto(core.url);
  // Without the policy the checks below would prove nothing.
  assert.match(response?.headers()["content-security-policy"] ?? "", /script-src 'self'/);
  await page.getByTestId("app-version").filter({ hasText: "1.8.3" }).waitFor();

  // The token leaves the address but stays with the tab, so a reload still works.
  assert.equal(page.url(), `${core.origin}/`);
  await page.reload();
  await page.getByTestId("app-version").filter({ hasText: "1.8.3" }).waitFor();

  assert.deepEqual(problems, []);
  await page.close();
});

test("a recording state broadcast by the core reaches the page through the event stream", async () => {
  const page = await browser.context.newPage();
  await page.goto(core.url);
  const mirror = page.getByTestId("last-mirror");
  await page.locator('[data-testid="last-mirror"][data-listening="true"]').waitFor();
  assert.equal(await mirror.textContent(), "none yet");

  await invokeFromTest(core, "broadcast_recording_state", {
    state: { isRecording: true, isPaused: false, duration: 3.5 },
  });
  await mirror.filter({ hasText: "recording 3.5s" }).waitFor();
  await page.close();
});
