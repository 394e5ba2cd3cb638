// Key caps of a system-wide shortcut stand as if they worked only where they do: where the
// desktop gives Parlova none (here: a browser tab on a core without a session bus), the
// command palette's record item and the dock's shortcut list say "Not active on this
// desktop" beside them, as the Shortcuts settings do. In both languages, by keyboard.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { watchPage } from "./support/browser.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

const LANGUAGES = /** @type {const} */ ([
  {
    locale: "en",
    size: { width: 1280, height: 800 },
    off: "Not active on this desktop",
    palette: "Command palette",
    record: "Start recording",
    settingsItem: "Open settings",
    dock: "Recording controls",
    shortcuts: "Shortcuts and appearance",
    startOrEnd: "Start or finish",
  },
  {
    locale: "es",
    size: { width: 1024, height: 700 },
    off: "No activo en este escritorio",
    palette: "Paleta de comandos",
    record: "Empezar grabación",
    settingsItem: "Abrir ajustes",
    dock: "Controles de grabación",
    shortcuts: "Atajos y apariencia",
    startOrEnd: "Empezar o terminar",
  },
]);

useSession(async (session) => {
  ({ core, browser } = await session.open());
});

/**
 * The page in a language; `status` stands in for the core's answer about the global
 * shortcuts when given, to see the caps where the keys do work.
 * @param {typeof LANGUAGES[number]} L
 * @param {{ way: string, unavailable: string[] }} [status]
 */
async function openIn(L, status) {
  const page = await browser.context.newPage();
  await page.setViewportSize(L.size);
  await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
  if (status) {
    await page.route(`${core.origin}/ipc/global_shortcuts_status`, (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(status) }),
    );
  }
  const problems = watchPage(page, core.origin);
  const asks = { sent: 0, done: 0 };
  const isAsk = (/** @type {import("playwright-core").Request} */ r) => new URL(r.url()).pathname === "/ipc/global_shortcuts_status";
  page.on("request", (r) => void (isAsk(r) && asks.sent++));
  page.on("requestfinished", (r) => void (isAsk(r) && asks.done++));
  page.on("requestfailed", (r) => void (isAsk(r) && asks.done++));
  await page.goto(core.url);
  await page.getByRole("contentinfo", { name: L.dock }).waitFor();
  /**
   * Waits until the page has asked how the shortcuts work at least `count` times in all and
   * every answer is in and drawn.
   * @param {number} count
   */
  const answered = async (count) => {
    while (asks.sent < count || asks.done < asks.sent) await page.waitForEvent("requestfinished");
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null)))));
  };
  return { page, problems, answered, asks };
}

/**
 * The palette's record item and the dock's first shortcut row, opened by keyboard.
 * @param {{ page: import("playwright-core").Page, answered: (count: number) => Promise<void>, asks: { sent: number } }} opened
 * @param {typeof LANGUAGES[number]} L
 */
async function recordCaps({ page, answered, asks }, L) {
  const before = asks.sent;
  await page.keyboard.press("Control+k");
  const palette = page.getByRole("dialog", { name: L.palette });
  const item = palette.getByRole("option", { name: new RegExp(`^${L.record}`) });
  await item.waitFor();
  // The status is asked when the palette opens: its answer, and the dock's, are drawn first.
  await answered(before + 1);
  const paletteRow = await item.locator(".palette-meta").innerText();
  const settingsRow = await palette.getByRole("option", { name: new RegExp(`^${L.settingsItem}`) }).locator(".palette-meta").innerText();
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });

  const dock = page.getByRole("contentinfo", { name: L.dock });
  const summary = dock.locator(".dock-shortcuts > summary");
  await summary.focus();
  await page.keyboard.press("Enter");
  const list = dock.locator(".dock-shortcuts-panel dl");
  await list.waitFor();
  const rows = await list.locator("div").evaluateAll((divs) =>
    divs.map((d) => [d.querySelector("dt")?.textContent ?? "", d.querySelector("dd")?.innerText.replace(/\s+/g, " ").trim() ?? ""]),
  );
  return { paletteRow, settingsRow, rows };
}

for (const L of LANGUAGES) {
  test(`where the desktop gives no global shortcuts, the palette and the dock mark the record keys, in ${L.locale}`, async () => {
    const opened = await openIn(L);
    const { page, problems } = opened;
    const { paletteRow, settingsRow, rows } = await recordCaps(opened, L);
    assert.match(paletteRow.replace(/\s+/g, " "), new RegExp(`^${L.off}\\s*Ctrl\\s*Shift\\s*R$`, "i"));
    assert.equal(settingsRow, "");
    assert.equal(rows[0][0], L.startOrEnd);
    assert.match(rows[0][1], new RegExp(`^${L.off}\\s*Ctrl\\s*Shift\\s*R$`));
    // The palette's own key works in the window: no mark.
    assert.doesNotMatch(rows[1][1], new RegExp(L.off));
    // The mark and the caps stand on one line, inside the panel.
    const panel = page.locator(".dock-shortcuts-panel");
    const frame = await panel.boundingBox();
    const badge = await panel.getByText(L.off, { exact: true }).boundingBox();
    const caps = await panel.locator("dd .keycaps").first().boundingBox();
    assert.ok(frame && badge && caps);
    assert.ok(badge.x + badge.width <= caps.x, "the mark stands before the caps");
    assert.ok(Math.abs(badge.y + badge.height / 2 - (caps.y + caps.height / 2)) < 4, "on one line with them");
    assert.ok(badge.x >= frame.x && caps.x + caps.width <= frame.x + frame.width, "inside the panel");
    await screenshot(page, `shortcut-caps-dock-${L.locale}-${L.size.width}x${L.size.height}`);
    await assertAccessible(page, `the dock's shortcut list in ${L.locale}`);
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+k");
    await page.getByRole("dialog", { name: L.palette }).getByText(L.off, { exact: true }).waitFor();
    await screenshot(page, `shortcut-caps-palette-${L.locale}-${L.size.width}x${L.size.height}`);
    await assertAccessible(page, `the palette in ${L.locale}`);
    await page.keyboard.press("Escape");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test(`where the keys work, the caps stand alone, in ${L.locale}`, async () => {
    const opened = await openIn(L, { way: "x11", unavailable: [] });
    const { page, problems } = opened;
    const { paletteRow, rows } = await recordCaps(opened, L);
    assert.match(paletteRow.replace(/\s+/g, " "), /^Ctrl\s*Shift\s*R$/i);
    assert.match(rows[0][1], /^Ctrl\s*Shift\s*R$/);
    await page.close();

    // Keys the desktop gave to another program are marked too.
    const taken = await openIn(L, { way: "portal", unavailable: ["record"] });
    const marked = await recordCaps(taken, L);
    assert.match(marked.rows[0][1], new RegExp(`^${L.off}`));
    assert.deepEqual([...problems, ...taken.problems], []);
    await taken.page.close();
  });
}
