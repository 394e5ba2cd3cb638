// Every screen in both languages: controls stay inside their bars and panels, and in the
// light theme every text reads at 4.5:1 or better. The library with its selection bar and
// the widget at its real size are kept as pictures in the build's test-output folder.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, openMainPage, watchPage } from "./support/browser.mjs";
import { invokeFromTest, startCore } from "./support/core.mjs";
import { writeLegacyRecordings } from "./support/fixtures.mjs";
import { contrastFaults, overflowFaults } from "./support/layout.mjs";

/** @type {import("./support/core.mjs").Core} */
let core;
/** @type {Awaited<ReturnType<typeof launchBrowser>>} */
let browser;

const PICTURES = join(dirname(resolve(process.env.PARLOVA_BIN ?? "build/parlova")), "test-output");

const LANGUAGES = /** @type {const} */ ([
  {
    locale: "en",
    sidebar: "Recordings",
    select: "Select",
    selectAll: "Select all",
    clear: "Clear selection",
    settings: "Settings",
    selected: "4 selected",
  },
  {
    locale: "es",
    sidebar: "Grabaciones",
    select: "Seleccionar",
    selectAll: "Seleccionar todas",
    clear: "Quitar selección",
    settings: "Ajustes",
    selected: "4 seleccionadas",
  },
]);

before(async () => {
  core = await startCore({
    prepare: (home) =>
      writeLegacyRecordings(
        home,
        Array.from({ length: 12 }, (_, i) => ({ title: `Weekly planning with the whole team ${i + 1}`, days: i })),
      ),
  });
  const parent = await invokeFromTest(core, "folder_create", { name: "Customer projects and partnerships", color: "#2563eb" });
  await invokeFromTest(core, "folder_create", { name: "Northwind renewal", parentId: parent.id });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
});

/**
 * @param {import("playwright-core").Page} page
 * @param {string} screen
 */
async function assertFits(page, screen) {
  assert.deepEqual(await overflowFaults(page), [], `${screen}: controls outside their containers`);
  if ((await page.locator("html").getAttribute("data-theme")) === "light") {
    assert.deepEqual(await contrastFaults(page), [], `${screen}: text below 4.5:1`);
  }
}

/** @param {import("playwright-core").Page} page @param {string} name */
async function picture(page, name) {
  await mkdir(PICTURES, { recursive: true });
  await page.screenshot({ path: join(PICTURES, `${name}.png`) });
}

/** Lets running transitions finish before a picture or a measurement. */
const settle = (/** @type {import("playwright-core").Page} */ page) =>
  page.evaluate(() => Promise.all(document.getAnimations().filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime))).map((a) => a.finished.catch(() => {}))));

for (const lang of LANGUAGES) {
  test(`the main screens fit in ${lang.locale}, in the light theme`, async () => {
    await invokeFromTest(core, "save_config", { config: { appearance: { locale: lang.locale, theme: "light" } } });
    const { page, problems } = await openMainPage(browser, core);
    await page.evaluate(() => localStorage.setItem("parlova-theme", "light"));
    await page.reload();
    await page.locator('html[data-theme="light"]').waitFor();
    const sidebar = page.getByRole("complementary", { name: lang.sidebar });
    await sidebar.locator(".rec-row").first().waitFor();
    await settle(page);
    await assertFits(page, "library");

    // The selection bar: every control whole and on one line, also with the longest texts.
    await sidebar.getByRole("button", { name: lang.select, exact: true }).click();
    const bar = page.locator(".selection-bar");
    await bar.waitFor();
    for (const box of (await sidebar.getByRole("checkbox").all()).slice(0, 4)) await box.check();
    await bar.getByText(lang.selected).waitFor();
    await settle(page);
    await assertFits(page, "selection bar");
    // Lines as the browser laid them out: the distinct rows of the text's boxes.
    const lines = await bar.evaluate((el) =>
      [...el.children].map((child) => {
        const rows = new Set();
        const walker = document.createTreeWalker(child, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (!node.textContent?.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const rect of range.getClientRects()) if (rect.width > 0) rows.add(Math.round(rect.top));
        }
        return { text: /** @type {HTMLElement} */ (child).innerText.trim(), lines: rows.size };
      }),
    );
    for (const { text, lines: count } of lines) assert.ok(count <= 1, `"${text}" wraps onto ${count} lines`);
    await picture(page, `library-selection-${lang.locale}`);
    await bar.getByRole("button", { name: lang.selectAll }).click();
    await bar.getByRole("button", { name: lang.clear }).waitFor();
    await assertFits(page, "selection bar, all checked");
    await sidebar.locator(".list-toolbar").getByRole("button", { pressed: true }).click();

    // A recording's playback view, then every section of the settings.
    await sidebar.locator(".rec-row .row-main").first().click();
    await page.getByRole("heading", { level: 1, name: /Weekly planning/ }).waitFor();
    await settle(page);
    await assertFits(page, "playback");

    await page.getByRole("button", { name: lang.settings, exact: true }).click();
    const dialog = page.getByRole("dialog", { name: lang.settings });
    await dialog.waitFor();
    const sections = await dialog.locator(".settings-nav-item").all();
    assert.ok(sections.length > 3);
    for (const section of sections) {
      await section.click();
      await dialog.locator(".settings-content").waitFor();
      await settle(page);
      await assertFits(page, `settings: ${await section.innerText()}`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    await page.keyboard.press("Control+K");
    await page.locator(".palette, [role=dialog]").first().waitFor();
    await settle(page);
    await assertFits(page, "command palette");
    await page.keyboard.press("Escape");

    assert.deepEqual(problems, []);
    await page.close();
  });

  test(`the widget fits its window in ${lang.locale}`, async () => {
    await invokeFromTest(core, "save_config", { config: { appearance: { locale: lang.locale } } });
    await invokeFromTest(core, "broadcast_recording_state", { state: { isRecording: true, isPaused: false, duration: 4503 } });
    await invokeFromTest(core, "broadcast_coach_suggestions", { suggestions: [] });
    const page = await browser.context.newPage();
    const problems = watchPage(page, core.origin);
    await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), lang.locale);
    await page.setViewportSize({ width: 300, height: 132 });
    await page.goto(`${core.origin}/?token=${core.token}&window=widget#/widget`);
    await page.getByTestId("widget-time").filter({ hasText: "75:03" }).waitFor();
    await settle(page);
    await assertFits(page, "widget without ideas");
    await picture(page, `widget-300x132-${lang.locale}`);

    await invokeFromTest(core, "broadcast_coach_suggestions", {
      suggestions: [{ id: "s1", text: "- Ask who owns the renewal budget this quarter\n- Confirm the date", createdAt: 1, status: "complete" }],
    });
    await page.setViewportSize({ width: 300, height: 380 });
    await page.locator(".widget-card").waitFor();
    await settle(page);
    await assertFits(page, "widget with ideas");

    assert.deepEqual(problems, []);
    await invokeFromTest(core, "broadcast_recording_state", { state: { isRecording: false, isPaused: false, duration: 0 } });
    await invokeFromTest(core, "broadcast_coach_suggestions", { suggestions: [] });
    await page.close();
  });
}

test("without system audio, a recording shows its warning once and whole, in Spanish", async () => {
  const quiet = await startCore({ env: { PULSE_SERVER: "unix:/nonexistent" } });
  const media = await launchBrowser({ args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"] });
  try {
    await invokeFromTest(quiet, "save_config", { config: { appearance: { locale: "es" } } });
    const { page, problems } = await openMainPage(media, quiet);
    await page.setViewportSize({ width: 1080, height: 720 });
    const dock = page.getByRole("contentinfo", { name: "Controles de grabación" });
    await dock.getByRole("button", { name: "Empezar grabación" }).click();
    await page.getByRole("heading", { name: "Grabación en curso" }).waitFor();
    const warning = dock.locator(".dock-warning > span");
    await warning.waitFor();
    await settle(page);

    const text = (await warning.innerText()).trim();
    assert.ok(text.length > 20, text);
    assert.equal(await page.getByText(text, { exact: true }).count(), 1, "the warning is shown once");
    // Whole: nothing of it is cut off or hidden behind an ellipsis.
    assert.deepEqual(await warning.evaluate((el) => [el.scrollWidth <= el.clientWidth, getComputedStyle(el).textOverflow]), [true, "clip"]);
    await dock.getByRole("button", { name: "Configurar audio" }).waitFor();
    await assertFits(page, "recording with a warning");
    await picture(page, "recording-warning-es");
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await media.close();
    await quiet.stop();
  }
});
