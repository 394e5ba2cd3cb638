import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { launchBrowser } from "./support/browser.mjs";
import { startCore } from "./support/core.mjs";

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

test("a call from the core's own page with a wrong token is refused with 401", async () => {
  const page = await browser.context.newPage();
  await page.goto(core.url);
  await page.getByText("— v1.8.3 —").waitFor();

  const status = await page.evaluate(async () => {
    const response = await fetch("/ipc/get_app_version", {
      method: "POST",
      headers: { "X-Parlova-Token": "0000", "X-Parlova-Window": "main", "Content-Type": "application/json" },
      body: "{}",
    });
    return response.status;
  });
  assert.equal(status, 401);
  await page.close();
});

test("a page from another origin cannot call the core, even with the right token", async () => {
  const other = createServer((_, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", () => resolve(undefined)));
  const address = /** @type {import("node:net").AddressInfo} */ (other.address());

  try {
    const page = await browser.context.newPage();
    await page.goto(`http://127.0.0.1:${address.port}/`);
    const outcome = await page.evaluate(
      async ({ origin, token }) => {
        try {
          const response = await fetch(`${origin}/ipc/get_app_version`, {
            method: "POST",
            headers: { "X-Parlova-Token": token, "X-Parlova-Window": "main", "Content-Type": "application/json" },
            body: "{}",
          });
          return `answered ${response.status}: ${await response.text()}`;
        } catch {
          return "refused";
        }
      },
      { origin: core.origin, token: core.token },
    );
    assert.equal(outcome, "refused");
    await page.close();
  } finally {
    other.closeAllConnections();
    await new Promise((resolve) => other.close(() => resolve(undefined)));
  }
});
