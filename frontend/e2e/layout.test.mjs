// Every screen in both languages: controls stay inside their bars and panels, and in the
// light theme every text reads at 4.5:1 or better. The library with its selection bar and
// the widget at its real size are kept as pictures in the build's test-output folder.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { openMainPage, watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { placeTinySearchModel, writeLegacyRecordings } from "./support/fixtures.mjs";
import { contrastFaults, overflowFaults } from "./support/layout.mjs";
import { useSession, withSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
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

useSession(async (session) => {
  core = await session.startCore({
    prepare: (home) =>
      writeLegacyRecordings(
        home,
        Array.from({ length: 12 }, (_, i) => ({ title: `Weekly planning with the whole team ${i + 1}`, days: i })),
      ),
  });
  const parent = await invokeFromTest(core, "folder_create", { name: "Customer projects and partnerships", color: "#2563eb" });
  await invokeFromTest(core, "folder_create", { name: "Northwind renewal", parentId: parent.id });
  browser = await session.launchBrowser();
});

/**
 * Controls inside their containers, text readable in the light theme, and nothing axe-core
 * counts as critical or serious, in either theme.
 * @param {import("playwright-core").Page} page
 * @param {string} screen
 */
async function assertFits(page, screen) {
  assert.deepEqual(await overflowFaults(page), [], `${screen}: controls outside their containers`);
  if ((await page.locator("html").getAttribute("data-theme")) === "light") {
    assert.deepEqual(await contrastFaults(page), [], `${screen}: text below 4.5:1`);
  }
  await assertAccessible(page, screen);
}

/** @param {import("playwright-core").Page} page @param {string} name */
async function picture(page, name) {
  await mkdir(PICTURES, { recursive: true });
  await page.screenshot({ path: join(PICTURES, `${name}.png`) });
}

/** Lets running transitions finish before a picture or a measurement. */
const settle = (/** @type {import("playwright-core").Page} */ page) =>
  page.evaluate(() => Promise.all(document.getAnimations().filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime))).map((a) => a.finished.catch(() => {}))));

const WALKS = /** @type {const} */ ([
  { theme: "light", size: { width: 1280, height: 800 } },
  { theme: "dark", size: { width: 1024, height: 700 } },
]);

for (const lang of LANGUAGES) for (const walk of WALKS) {
  test(`the main screens fit in ${lang.locale}, in the ${walk.theme} theme at ${walk.size.width}×${walk.size.height}`, async () => {
    await invokeFromTest(core, "save_config", { config: { appearance: { locale: lang.locale, theme: walk.theme } } });
    const { page, problems } = await openMainPage(browser, core);
    await page.setViewportSize(walk.size);
    await page.evaluate((theme) => localStorage.setItem("parlova-theme", theme), walk.theme);
    await page.reload();
    await page.locator(`html[data-theme="${walk.theme}"]`).waitFor();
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
    await picture(page, `library-selection-${lang.locale}-${walk.size.width}x${walk.size.height}`);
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
}

for (const lang of LANGUAGES) {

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

test("without system audio, a recording shows its warning once and whole, in Spanish", () =>
  withSession(async (session) => {
    const { core: quiet, browser: media } = await session.open(
      { env: { PULSE_SERVER: "unix:/nonexistent" } },
      { args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"] },
    );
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
  }));

const WORK = /** @type {const} */ ({
  en: { start: "Start recording", finish: "Finish and save", consult: "Consult", ask: "Ask", settings: "Settings", transcription: "Transcription", wikis: "Wikis", updateNow: "Update now", checked: /^Checked .*: no changes$/, summary: "Meeting summary" },
  es: { start: "Empezar grabación", finish: "Terminar y guardar", consult: "Consultar", ask: "Preguntar", settings: "Ajustes", transcription: "Transcripción", wikis: "Wikis", updateNow: "Actualizar ahora", checked: /^Comprobada .*: sin cambios$/, summary: "Resumen de reunión" },
});

// The screens people work in, at the main window's smallest size: the live recording with
// its transcript and Zazaduzud cards, the consultation, the local speech models, a linked
// folder after "Update now", and the summary offered after a stop. Pictures of each are kept.
test("the working screens hold at 1024×700 in both languages and both themes", () =>
  withSession(async (session) => {
    const notes = join(await session.scratch(), "notes");
    await mkdir(notes);
    await writeFile(join(notes, "pricing.md"), "# Pricing\nThe Team plan costs 29 EUR per user and month.\n");
    const { core: work, browser: media } = await session.open(
      {
        prepare: placeTinySearchModel,
        env: { PULSE_SERVER: "unix:/nonexistent", PARLOVA_RAG_MODEL_HUB: "http://127.0.0.1:9" },
      },
      { micFile: await session.toneFile(30) },
    );
    const wiki = /** @type {{ id: string }} */ (await invokeFromTest(work, "rag_create_project", { input: { name: "Customer handbook for the whole sales team" } }));
    await invokeFromTest(work, "rag_link_folder", { projectId: wiki.id, directoryPath: notes });
    for (const [n, [locale, theme]] of /** @type {const} */ ([["en", "dark"], ["es", "light"], ["en", "light"], ["es", "dark"]]).entries()) {
      const text = WORK[locale];
      const name = (/** @type {string} */ screen) => `${screen}-1024x700-${locale}-${theme}`;
      await invokeFromTest(work, "save_config", {
        config: {
          appearance: { locale, theme },
          aiCoach: { enabled: true, provider: "ollama", providerExplicit: true, providers: { ollama: { url: "http://127.0.0.1:9", model: "qwen2.5:3b" } } },
          transcription: { provider: "local" },
          meetingSummary: { enabledPromptOnStop: true },
        },
      });
      const { page, problems } = await openMainPage(media, work, { keepSummaryOffers: true });
      await page.setViewportSize({ width: 1024, height: 700 });
      await page.evaluate((t) => localStorage.setItem("parlova-theme", t), theme);
      await page.reload();
      await page.locator(`html[data-theme="${theme}"]`).waitFor();
      const dock = page.locator("footer.dock");
      await dock.getByRole("button", { name: text.start }).waitFor();

      // The local speech models and the linked folder, in the settings.
      await page.getByRole("button", { name: text.settings, exact: true }).click();
      const dialog = page.getByRole("dialog", { name: text.settings });
      await dialog.locator(".settings-nav-item", { hasText: text.transcription }).click();
      await dialog.locator(".tr-local .tr-model").first().waitFor();
      await settle(page);
      await assertFits(page, `speech models (${locale}, ${theme})`);
      if (n < 2) await picture(page, name("speech-models"));
      await dialog.locator(".settings-nav-item", { hasText: text.wikis }).click();
      const folder = dialog.locator(".kb-folder").first();
      await folder.waitFor();
      await folder.getByRole("button", { name: text.updateNow }).click();
      await folder.getByText(text.checked).waitFor();
      await settle(page);
      await assertFits(page, `linked folder (${locale}, ${theme})`);
      // "Last updated" keeps to one line beside or under the buttons.
      const lines = await folder.locator(".kb-folder-text > .kb-muted").first().evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight || "16")));
      assert.ok(lines <= 2, `"Last updated" takes ${lines} lines`);
      if (n < 2) await picture(page, name("linked-folder"));
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      // The consultation: its content clear of the sidebar, its Ask button inside its panel.
      await page.getByRole("button", { name: text.consult, exact: true }).click();
      await page.getByTestId("consultation").waitFor();
      await settle(page);
      if (n < 2) await picture(page, name("consultation"));
      await assertFits(page, `consultation (${locale}, ${theme})`);
      const gap = await page.evaluate(() => {
        const parts = [...document.querySelectorAll("[data-testid=consultation] > *")].map((el) => el.getBoundingClientRect().left);
        const sidebar = document.querySelector("aside")?.getBoundingClientRect();
        return parts.length && sidebar ? Math.min(...parts) - sidebar.right : 99;
      });
      assert.ok(gap >= 12, `the consultation's text sits ${gap}px from the sidebar`);

      // A live recording: the dock stays short and the cards keep their room. Measured at
      // once: on a busy machine the capture may give up, and the recording with it.
      const start = dock.getByRole("button", { name: text.start });
      await start.focus();
      await page.keyboard.press("Enter");
      const finish = dock.getByRole("button", { name: text.finish });
      await finish.waitFor();
      // The pressed button is gone: the focus goes to the one that took its place.
      await page.waitForFunction(() => document.activeElement?.matches(".dock-finish, .dock-start"));
      await page.locator(".live-panels").waitFor();
      const { dockHeight, cardsInView } = await page.evaluate(() => {
        const cards = document.querySelector(".live-panels")?.getBoundingClientRect();
        const bar = /** @type {Element} */ (document.querySelector("footer.dock")).getBoundingClientRect();
        return { dockHeight: bar.height, cardsInView: cards ? bar.top - cards.top : 0 };
      });
      // The dock keeps to its rows (state, sources and a two-line warning), and the cards
      // keep most of the window's height in view.
      assert.ok(dockHeight <= 110, `the dock is ${dockHeight}px high`);
      assert.ok(cardsInView >= 320, `the transcript and Zazaduzud cards show ${cardsInView}px`);
      await settle(page);
      if (n < 2) await picture(page, name("recording"));
      await assertFits(page, `recording (${locale}, ${theme})`);

      // The summary offered after the stop.
      if (await finish.isVisible()) await finish.click();
      const summary = page.getByRole("dialog", { name: text.summary });
      await summary.waitFor();
      await settle(page);
      if (n < 2) await picture(page, name("summary"));
      await assertFits(page, `summary offer (${locale}, ${theme})`);
      await page.keyboard.press("Escape");
      await summary.waitFor({ state: "detached" });

      assert.deepEqual(problems, []);
      await page.close();
    }
  }));
