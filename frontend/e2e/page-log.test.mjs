// What the page says in its console, and what a command answers when it fails, reach the
// core's log, so a screen that says "the details are in Parlova's log" points at something;
// and the About section says where that log is, in both languages, at 1024×700 and at the
// default size.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { openMainPage } from "./support/browser.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  ({ core, browser } = await session.open());
});

/**
 * Waits until `check` holds, looking every 50 ms for up to 30 s.
 * @param {() => boolean} check
 * @param {() => string} what
 */
async function until(check, what) {
  for (let i = 0; i < 600; i += 1) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what()}`);
}

test("the page's warnings and errors reach the core's log with their level, and nothing else of its console", async () => {
  const { page, problems } = await openMainPage(browser, core);
  const mark = `mark-${Date.now()}`;
  await page.evaluate((m) => {
    console.warn("[error]", `openai 418 ${m}: {"error":"teapot"}`);
    console.error(new Error(`broken ${m}`));
    console.info(`only for the console ${m}`);
  }, mark);
  await until(
    () => core.log().includes(`[page][warn] main: [error] openai 418 ${mark}: {"error":"teapot"}`) && core.log().includes(`[page][error] main: Error: broken ${mark}`),
    () => `the page's lines in the log:\n${core.log().slice(-3000)}`,
  );
  assert.ok(!core.log().includes(`only for the console ${mark}`));

  assert.deepEqual(problems, []);
  await page.close();
});

const LANGUAGES = [
  { locale: "en", settings: "Settings", coach: "Zazaduzud", about: "About", provider: "AI service", url: "Server URL", test: "Test", log: "Parlova's log", where: "When something fails, the details are in the terminal where Parlova was started." },
  { locale: "es", settings: "Ajustes", coach: "Zazaduzud", about: "Acerca de", provider: "Servicio de IA", url: "URL del servidor", test: "Probar", log: "Registro de Parlova", where: "Cuando algo falla, los detalles están en la terminal donde se inició Parlova." },
];

for (const L of LANGUAGES) {
  for (const size of [null, { width: 1024, height: 700 }]) {
    const label = `${L.locale}${size ? "-1024x700" : ""}`;
    test(`a failed connection test leaves the core's words in the log, and About says where the log is, in ${label}`, async () => {
      const { page, problems } = await openMainPage(browser, core);
      if (size) await page.setViewportSize(size);
      await page.evaluate((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
      await page.reload();
      await page.getByRole("button", { name: L.settings, exact: true }).click();
      const dialog = page.getByRole("dialog", { name: L.settings });
      await dialog.getByRole("button", { name: L.coach, exact: true }).click();
      const coach = dialog.getByRole("region", { name: L.coach });
      await coach.getByLabel(L.provider, { exact: true }).selectOption("ollama");
      // Nothing listens there.
      await coach.getByLabel(L.url, { exact: true }).fill("http://127.0.0.1:9");
      const before = core.log().length;
      await coach.getByRole("button", { name: L.test, exact: true }).click();
      const result = coach.locator(".set-test-result");
      await result.waitFor({ timeout: 30_000 });
      assert.match((await result.textContent()) ?? "", /^✕ /);
      await until(
        () => /\[ipc\]\[warn\] ai_coach_test_connection failed: ollama http: /.test(core.log().slice(before)),
        () => `the failed test in the log:\n${core.log().slice(before).slice(-3000)}`,
      );

      await dialog.getByRole("button", { name: L.about, exact: true }).click();
      const about = dialog.getByRole("region", { name: L.about });
      await about.getByText(L.log, { exact: true }).waitFor();
      await about.getByText(L.where, { exact: true }).waitFor();
      await screenshot(page, `about-log-${label}`);
      await assertAccessible(page, `About with the log's place in ${label}`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}
