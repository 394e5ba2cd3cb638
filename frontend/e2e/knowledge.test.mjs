import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { openMainPage } from "./support/browser.mjs";
import { placeTinySearchModel, screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

// The wikis against the real core. The embedding model is the tiny one the
// core's tests generate, placed in the model cache before the core starts, so
// nothing is downloaded. The system's file dialogs do not exist without a
// window: the test answers the page's dialog requests with its own paths.

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  ({ core, browser } = await session.open(
    {
      prepare: placeTinySearchModel,
      // Nothing may be fetched: a missing model file fails instead of leaving the machine.
      env: { PARLOVA_RAG_MODEL_HUB: "http://127.0.0.1:9" },
    },
    { micFile: await session.toneFile(30) },
  ));
});

/**
 * Answers the page's next open dialogs with these paths, one answer per dialog.
 * @param {import("playwright-core").Page} page
 * @param {string[][]} answers
 */
async function answerDialogs(page, answers) {
  const isDialog = (/** @type {URL} */ url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|open";
  await page.route(isDialog, async (route) => {
    const { options } = route.request().postDataJSON();
    const next = answers.shift() ?? [];
    const body = next.length === 0 ? null : options.multiple ? next : next[0];
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  });
}

test("a new wiki takes a document, finds it, and goes with a recording", async () => {
  const docs = join(core.home, "docs");
  await mkdir(docs, { recursive: true });
  const pricing = join(docs, "pricing.md");
  await writeFile(pricing, "# Pricing\nThe Team plan costs 29 EUR per user and month.\n");
  await writeFile(join(docs, "notes.docx"), "not a document the wiki reads");

  const { page, problems } = await openMainPage(browser, core);
  await answerDialogs(page, [[pricing, join(docs, "notes.docx")]]);

  // From the start screen's picker into the workspace.
  const picker = page.locator(".wiki-picker");
  await picker.getByRole("button", { name: "Wiki for the Zazaduzud" }).click();
  await page.getByRole("dialog", { name: "Choose a wiki" }).getByRole("button", { name: "Manage wikis" }).click();
  const workspace = page.getByRole("region", { name: "Wikis" });
  await workspace.getByText("No wiki yet").waitFor();
  await workspace.getByRole("button", { name: "New wiki" }).click();
  await workspace.getByRole("heading", { name: "Wiki 1" }).waitFor();
  await workspace.getByText("No connected folders", { exact: true }).waitFor();

  // Two files, one the wiki cannot read: reported, the other imported.
  await workspace.getByRole("button", { name: "Advanced tools" }).click();
  const tools = workspace.getByRole("region", { name: "Advanced tools of the wiki" });
  await tools.getByRole("button", { name: "Import documents" }).click();
  const report = tools.getByRole("alert");
  await report.getByText("1 of 2 documents could not be indexed:").waitFor();
  assert.match((await report.textContent()) ?? "", /notes\.docx: /);
  const row = tools.locator(".kb-doc").filter({ hasText: "pricing.md" });
  await row.getByText(/^indexed · \d+ fragments?$/).waitFor();
  // The file it cannot read is kept in the wiki's list, not indexed, saying why.
  const unread = tools.locator(".kb-doc").filter({ hasText: "notes.docx" });
  await unread.getByText("not indexed · 0 fragments").waitFor();
  assert.doesNotMatch((await unread.textContent()) ?? "", /Formato no soportado/);
  // The file it cannot read is not counted as available.
  await workspace.getByText("1 of 2 documents indexed").waitFor();
  await workspace.getByText("No connected folders · imported documents").waitFor();

  // A question finds the passage, with its score and its text, and below the hits the
  // context the coach would be given, as preformatted text.
  await tools.getByRole("textbox", { name: "Test search" }).fill("How much does the Team plan cost?");
  await tools.getByRole("textbox", { name: "Test search" }).press("Enter");
  await tools.getByText(/^pricing\.md · score -?\d+\.\d{3}$/).first().waitFor();
  await tools.locator(".kb-hit").first().getByText(/29 EUR/).waitFor();
  const context = tools.locator(".kb-hits pre");
  await context.getByText(/29 EUR/).waitFor();
  assert.ok(await context.evaluate((pre) => pre.compareDocumentPosition(/** @type {Element} */ (document.querySelector(".kb-hit"))) === Node.DOCUMENT_POSITION_PRECEDING));
  await screenshot(page, "knowledge-workspace");

  // Back on the start screen, the wiki is chosen for the next recording.
  await workspace.getByRole("button", { name: "Back to the session" }).click();
  await picker.getByRole("button", { name: "Wiki for the Zazaduzud" }).click();
  const choose = page.getByRole("dialog", { name: "Choose a wiki" });
  await choose.getByRole("searchbox", { name: "Search wikis" }).fill("wiki");
  await choose.getByRole("searchbox", { name: "Search wikis" }).press("ArrowDown");
  await choose.getByRole("searchbox", { name: "Search wikis" }).press("Enter");
  // Counted as the wiki's head counts them: the document it cannot read is not indexed.
  await picker.getByText("1 of 2 indexed · No connected folders · imported documents").waitFor();

  // The recording carries it: the badge names the wiki and its state.
  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByRole("button", { name: "Start recording" }).click();
  await page.getByRole("heading", { name: "Recording in progress" }).waitFor();
  const badge = page.getByRole("region", { name: "Active wiki: Wiki 1" });
  await badge.getByText("No connected folders · imported documents").waitFor();
  await screenshot(page, "knowledge-badge");

  // A loaded machine may end the capture on its own; either way the recording ends here.
  const finish = dock.getByRole("button", { name: "Finish and save" });
  if (await finish.isVisible()) await finish.click();
  await dock.getByRole("button", { name: "Start recording" }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("a linked folder is indexed, followed and unlinked", async () => {
  const folder = join(core.home, "Handbook");
  await mkdir(join(folder, "policies"), { recursive: true });
  await writeFile(join(folder, "onboarding.md"), "New colleagues get a laptop on their first day.\n");
  await writeFile(join(folder, "policies", "travel.txt"), "Train tickets are booked in second class.\n");

  const { page, problems } = await openMainPage(browser, core);
  await answerDialogs(page, [[folder]]);
  await page.getByRole("button", { name: "Settings" }).first().click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Wikis" }).click();
  // Named after the number of wikis, whichever tests ran before.
  await settings.getByText(/^(No wiki yet|\d+ documents? available|\d+ of \d+ documents indexed)$/).waitFor();
  const before = await settings.locator(".kb-list-item").count();
  await settings.getByRole("button", { name: "New wiki" }).click();
  await settings.getByRole("heading", { name: `Wiki ${before + 1}` }).waitFor();

  const panel = settings.getByRole("region", { name: "Connected folders of the wiki" });
  await panel.getByRole("button", { name: "Link folder" }).click();
  const row = panel.locator(".kb-folder").filter({ hasText: folder });
  await row.getByText("Wiki up to date · 2 documents").waitFor();
  await row.getByText(/^Last updated: /).waitFor();
  await settings.getByText("Wiki up to date · 2 documents in connected folders").waitFor();

  // A file added later is picked up by the periodic sync, without a click.
  await writeFile(join(folder, "expenses.md"), "Meals are refunded up to 30 EUR a day.\n");
  await row.getByText("Wiki up to date · 3 documents").waitFor({ timeout: 30_000 });

  await settings.getByRole("button", { name: "Advanced tools" }).click();
  const tools = settings.getByRole("region", { name: "Advanced tools of the wiki" });
  await tools.getByRole("textbox", { name: "Test search" }).fill("meal refund per day");
  await tools.getByRole("button", { name: "Search" }).click();
  await tools.getByText(/^expenses\.md · score /).first().waitFor();

  // Unlinking takes the folder's documents out of the wiki; the files stay.
  await row.getByRole("button", { name: "Unlink" }).click();
  await panel.getByText("No connected folders. Imported documents are still available.").waitFor();
  await screenshot(page, "knowledge-folders");
  assert.deepEqual(problems, []);
  await page.close();
});
