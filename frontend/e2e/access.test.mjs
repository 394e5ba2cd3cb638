import assert from "node:assert/strict";
import { test } from "node:test";
import { serveOnLoopback, useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => ({ core, browser } = await session.open()));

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
  const other = await serveOnLoopback((_, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title>");
  });

  try {
    const page = await browser.context.newPage();
    await page.goto(`${other.base}/`);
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
    await other.stop();
  }
});
