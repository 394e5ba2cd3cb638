// The search model's first download (hundreds of MB) seen from the wikis screen: a bar with
// sizes while it comes in, and one sentence when it fails. A loopback hub stands in for the
// model hub: it announces the real size, sends a few megabytes and then drops the connection.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openMainPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { contrastFaults, overflowFaults } from "./support/layout.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {() => void} */
let dropDownload = () => {};

useSession(async (session) => {
  const dropped = new Promise((resolve) => (dropDownload = () => resolve(undefined)));
  const hub = await session.serve((req, res) => {
    if (!req.url?.endsWith("/onnx/model.onnx")) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": "470268510" });
    res.write(Buffer.alloc(3_000_000, 7));
    void dropped.then(() => res.destroy());
  });
  ({ core, browser } = await session.open({ env: { PARLOVA_RAG_MODEL_HUB: hub.base } }));
  // The download still held open ends first.
  session.atEnd(() => dropDownload());
});

test("the wikis screen shows the search model's download with sizes, then its failure in one sentence", async () => {
  const { page, problems } = await openMainPage(browser, core);
  const picker = page.locator(".wiki-picker");
  await picker.getByRole("button", { name: "Wiki for the Zazaduzud" }).click();
  await page.getByRole("dialog", { name: "Choose a wiki" }).getByRole("button", { name: "Manage wikis" }).click();
  const workspace = page.getByRole("region", { name: "Wikis" });
  await workspace.getByText("No wiki yet").waitFor();
  assert.equal(await workspace.getByTestId("search-model-progress").count(), 0, "nothing while nothing downloads");

  // The demo wiki needs the model: its download starts.
  const demo = invokeFromTest(core, "rag_create_demo_project", { locale: "en" }).then(
    () => assert.fail("the demo wiki was made without a model"),
    (err) => String(err),
  );
  const progress = workspace.getByTestId("search-model-progress");
  await progress.getByText("Downloading the search model").waitFor({ timeout: 20_000 });
  // Told about once a megabyte: 1 to 3 MB of the model's files (487 MB in all) so far.
  await progress.getByText(/^[123] MB of 487 MB/).waitFor({ timeout: 20_000 });
  assert.match(String(await progress.getByRole("progressbar").getAttribute("aria-valuenow")), /^[01]$/);
  assert.deepEqual(await overflowFaults(page), []);
  await screenshot(page, "search-model-downloading");
  await page.setViewportSize({ width: 1024, height: 700 });
  assert.deepEqual(await overflowFaults(page), []);
  await screenshot(page, "search-model-downloading-small");

  dropDownload();
  const error = await demo;
  assert.equal((error.match(/could not load the local RAG model/g) ?? []).length, 1, error);
  await workspace.getByRole("alert").filter({ hasText: "The search model could not be downloaded. Check the internet connection and try again." }).waitFor();
  await progress.waitFor({ state: "detached" });
  if ((await page.locator("html").getAttribute("data-theme")) === "light") assert.deepEqual(await contrastFaults(page), []);
  assert.deepEqual(await overflowFaults(page), []);
  await screenshot(page, "search-model-failed");
  assert.deepEqual(await invokeFromTest(core, "rag_list_projects"), [], "no half-made demo wiki stays");
  assert.deepEqual(problems, []);
  await page.close();
});
