import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";
import { startSpeechDouble } from "./support/speechDoubles.mjs";

// The first-run setup's test call against the real core: the global record toggle (the
// shortcut, the tray's item, the widget's button all send it through the core) during the
// call ends the test and shows its result, and the call's recording is not kept.

const DEVICE_TOKEN = "device-token-test-call";
const BYTES_PER_SECOND = 48000 * 2;

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof startSpeechDouble>>} */
let cloud;

useSession(async (session) => {
  const micFile = await session.toneFile(30);
  cloud = session.keep(await startSpeechDouble({ kind: "cloud", secret: DEVICE_TOKEN }));
  ({ core, browser } = await session.open({ env: cloud.coreEnv }, { firstRun: true, micFile }));
});

async function emitToggle() {
  const response = await fetch(`${core.origin}/emit/${encodeURIComponent("global-record-toggle")}`, {
    method: "POST",
    headers: { "X-Parlova-Token": core.token, "Content-Type": "application/json" },
    body: "null",
  });
  assert.equal(response.status, 200);
}

test("the record toggle during the test call ends the test and shows its result", async () => {
  await invokeFromTest(core, "rag_create_project", { input: { name: "Sales playbook" } });
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const problems = watchPage(page, core.origin);
  await page.goto(core.url);

  const dialog = page.getByRole("dialog").filter({ has: page.locator(".ob-progress") });
  await dialog.getByRole("button", { name: "Start", exact: true }).click();
  // The cloud has credits: its choice goes on.
  const next = dialog.getByRole("button", { name: "Continue" });
  await dialog.getByText("250 credits left").waitFor();
  await next.click();
  // A quiet test: the Zazaduzud is switched off again.
  const coach = dialog.getByRole("button", { name: "Turn on the Zazaduzud" });
  await coach.and(dialog.locator('[aria-pressed="true"]')).waitFor();
  await coach.click();
  await coach.and(dialog.locator('[aria-pressed="false"]')).waitFor();
  await next.click();
  await dialog.getByRole("button", { name: "Start test call" }).click();

  const strip = page.getByRole("region", { name: "Test call" });
  await strip.getByText(/Test call · \d+ s/).waitFor({ timeout: 30_000 });
  await emitToggle();

  const result = page.getByRole("dialog", { name: "Test call finished" });
  await result.waitFor({ timeout: 60_000 });
  await result.getByText("The test call is not saved.").waitFor();
  await screenshot(page, "onboarding-test-call-stopped");
  await assertAccessible(page, "the test call stopped by the toggle");
  // It ended on the toggle, long before its 20 seconds: the live text got only the start.
  const sockets = /** @type {Array<{ audioBytes: number }>} */ (cloud.seen.sockets);
  const streamed = sockets.reduce((sum, s) => sum + s.audioBytes, 0) / BYTES_PER_SECOND;
  assert.ok(streamed < 12, `the test call streamed ${streamed} s of audio`);
  assert.deepEqual(await invokeFromTest(core, "load_recordings"), [], "the test call was not saved");
  assert.equal(await page.getByRole("contentinfo", { name: "Recording controls" }).getByRole("button", { name: "Finish and save" }).count(), 0);

  await result.getByRole("button", { name: "Finish" }).click();
  await result.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});
