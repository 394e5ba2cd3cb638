import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { manyRecordings, screenshot, wavBytes, writeLegacyRecordings } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/**
 * The recording with real audio, imported through the core.
 * @type {{ id: string, filePath: string }}
 */
let talk;

/** @typedef {{ id: string, title: string, folderId?: string | null }} StoredRecording */

const LIBRARY = [
  { title: "Standup today", days: 0 },
  { title: "Planning yesterday", days: 1 },
  { title: "Pricing workshop", days: 3, transcription: "We agreed on three tiers." },
  { title: "Quarterly review", days: 8 },
  ...manyRecordings(240).map((r) => ({ ...r, days: r.days + 9 })),
];

useSession(async (session) => {
  core = await session.startCore({ prepare: (home) => writeLegacyRecordings(home, LIBRARY) });
  const sources = join(core.home, "sources");
  await mkdir(sources, { recursive: true });
  await writeFile(join(sources, "Board meeting.wav"), wavBytes(20));
  talk = await invokeFromTest(core, "import_audio_file", { sourcePath: join(sources, "Board meeting.wav") });
  browser = await session.launchBrowser();
});

async function openMain() {
  return openMainPage(browser, core);
}

/**
 * @param {import("playwright-core").Page} page
 * @param {string} title
 */
const row = (page, title) => page.locator(".rec-row").filter({ has: page.getByText(title, { exact: true }) });

test("the library lists recordings newest first with their day, and search filters them", async () => {
  const { page, problems } = await openMain();
  const sidebar = page.getByRole("complementary", { name: "Recordings" });
  await sidebar.getByText(String(LIBRARY.length + 1)).first().waitFor();

  const meta = async (/** @type {string} */ title) => ((await row(page, title).locator(".rec-meta").textContent()) ?? "").split(" · ")[0];
  await row(page, "Board meeting").waitFor();
  assert.equal(await meta("Board meeting"), "Today");
  assert.equal(await meta("Standup today"), "Today");
  assert.equal(await meta("Planning yesterday"), "Yesterday");
  assert.equal(await meta("Pricing workshop"), "3d");
  assert.match(await meta("Quarterly review"), /^[A-Z][a-z]{2} \d{2}$/);
  const titles = await page.locator(".rec-title").allTextContents();
  assert.deepEqual(titles.slice(0, 5), ["Board meeting", "Standup today", "Planning yesterday", "Pricing workshop", "Quarterly review"]);
  // Only the rows in view (and a few around them) are built.
  assert.ok(titles.length < 40, `${titles.length} rows built`);

  const search = page.getByRole("searchbox", { name: "Filter recordings" });
  await search.fill("REVIEW");
  await page.locator(".list-toolbar-count").filter({ hasText: "31" }).waitFor();
  assert.ok((await page.locator(".rec-title").allTextContents()).every((t) => /review/i.test(t)));
  await search.fill("no such meeting");
  await page.getByText('No recordings match "no such meeting"').waitFor();
  await search.fill("   ");
  await row(page, "Board meeting").waitFor();

  // The keyboard walks into rows not built yet.
  await row(page, "Board meeting").locator(".row-main").focus();
  for (let i = 0; i < 30; i++) await page.keyboard.press("ArrowDown");
  const focused = await page.evaluate(() => document.activeElement?.closest(".rec-row")?.getAttribute("data-index"));
  assert.equal(focused, "30");

  assert.deepEqual(problems, []);
  await screenshot(page, "library-light");
  await page.close();
});

test("a project is created and a recording is dragged into it", async () => {
  const { page, problems } = await openMain();
  await page.getByRole("button", { name: "New project" }).first().click();
  const dialog = page.getByRole("dialog", { name: "New project" });
  await dialog.getByLabel("Name").fill("  Acme  ");
  await dialog.getByRole("radio", { name: "Mint" }).check();
  await dialog.getByRole("button", { name: "Create" }).click();
  await dialog.waitFor({ state: "detached" });

  const acme = page.locator(".tree-row").filter({ hasText: "Acme" });
  await acme.waitFor();
  /** @type {Array<{ id: string, name: string, color: string | null }>} */
  const folders = await invokeFromTest(core, "folder_list");
  assert.deepEqual(folders.map((f) => [f.name, f.color]), [["Acme", "#10b981"]]);

  await row(page, "Planning yesterday").dragTo(acme);
  await page.getByText("1 recording moved to Acme").waitFor();
  // The count shows while the pointer is elsewhere (the row's actions take its place).
  await page.mouse.move(900, 600);
  await acme.locator(".tree-count").filter({ hasText: "1" }).waitFor();
  await row(page, "Planning yesterday").locator(".rec-folder").filter({ hasText: "Acme" }).waitFor();

  /** @type {StoredRecording[]} */
  const stored = await invokeFromTest(core, "load_recordings");
  assert.equal(stored.find((r) => r.title === "Planning yesterday")?.folderId, folders[0]?.id);

  // The folder's filter shows only what it holds.
  await acme.getByRole("button", { name: /Acme/ }).click();
  await page.locator(".list-toolbar-count").filter({ hasText: /^1$/ }).waitFor();
  assert.deepEqual(await page.locator(".rec-title").allTextContents(), ["Planning yesterday"]);

  // Select mode moves the checked rows back to no project.
  await page.getByRole("button", { name: "Select", exact: true }).click();
  await page.getByRole("checkbox", { name: "Select Planning yesterday" }).check();
  await page.getByRole("button", { name: "Move to…" }).click();
  await page.getByRole("menuitem", { name: "No project" }).click();
  await page.getByText("1 recording moved to No project").waitFor();
  await page.getByText("No recordings in this view.").waitFor();

  assert.deepEqual(problems, []);
  await screenshot(page, "projects");
  await page.close();
});

test("the playback view plays through the asset route and seeks where the waveform is clicked", async () => {
  const { page, problems } = await openMain();
  /** @type {number[]} */
  const assetStatuses = [];
  page.on("response", (response) => {
    if (new URL(response.url()).pathname.startsWith("/asset/")) assetStatuses.push(response.status());
  });
  await row(page, "Board meeting").locator(".row-main").click();
  const view = page.getByRole("article", { name: "Board meeting" });
  await view.waitFor();
  await view.getByText("not transcribed").waitFor();

  const audio = view.locator("audio");
  const currentTime = () => audio.evaluate((el) => /** @type {HTMLAudioElement} */ (el).currentTime);
  const src = await audio.getAttribute("src");
  assert.equal(src, `/asset/${encodeURIComponent(talk.filePath)}?token=${core.token}`);
  // Metadata comes in through the route: the element knows the file's length.
  await page.waitForFunction(() => {
    const el = document.querySelector("article audio");
    return el instanceof HTMLAudioElement && el.readyState >= 1 && Math.abs(el.duration - 20) < 0.1;
  });

  const waveform = view.getByRole("slider", { name: "Progress bar" });
  await waveform.locator("rect").first().waitFor();
  assert.equal(await waveform.locator("rect").count(), 400);
  const box = /** @type {{ x: number, y: number, width: number, height: number }} */ (await waveform.boundingBox());
  await page.mouse.click(box.x + box.width * 0.775, box.y + box.height / 2);
  const at = await currentTime();
  assert.ok(Math.abs(at - 15.5) < 0.2, `currentTime ${at}`);
  await view.locator(".transport .time").first().filter({ hasText: "0:15" }).waitFor();
  assert.equal(await waveform.getAttribute("aria-valuenow"), "15");

  // The element fetched byte ranges, never more than it asked for.
  assert.ok(assetStatuses.length > 0 && assetStatuses.every((status) => status === 206), `${assetStatuses}`);

  await view.getByRole("button", { name: "-10 s" }).click();
  assert.ok(Math.abs((await currentTime()) - 5.5) < 0.2);

  assert.deepEqual(problems, []);
  await screenshot(page, "playback-light");
  await page.close();
});

test("a transcript made from a file counts as transcribed and shows its text", async () => {
  const { page } = await openMain();
  await row(page, "Pricing workshop").locator(".row-main").click();
  const view = page.getByRole("article", { name: "Pricing workshop" });
  await view.getByText("transcribed", { exact: true }).waitFor();
  assert.equal(await view.getByRole("textbox", { name: "Transcript" }).inputValue(), "We agreed on three tiers.");
  await view.getByRole("button", { name: "Copy transcript" }).waitFor();
  assert.equal(await view.getByRole("button", { name: "Copy transcript" }).isEnabled(), true);
  await page.close();
});

test("renaming and deleting from the playback view, with the keyboard", async () => {
  const { page } = await openMain();
  await row(page, "Quarterly review").locator(".row-main").click();
  const title = page.getByRole("heading", { name: "Quarterly review", level: 1 });
  await title.focus();
  await page.keyboard.press("F2");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("  Q3 review  ");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Q3 review", level: 1 }).waitFor();
  /** @param {string} title */
  const stored = async (title) =>
    /** @type {StoredRecording[]} */ (await invokeFromTest(core, "load_recordings")).some((r) => r.title === title);
  assert.ok(await stored("Q3 review"));

  await page.getByRole("button", { name: "Delete recording" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Delete this recording?" });
  await confirm.waitFor();
  // Focus starts on Cancel; Escape leaves everything as it was.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "detached" });

  await page.getByRole("button", { name: "Delete recording" }).click();
  await confirm.getByRole("button", { name: "Delete" }).click();
  await toastShown(page, "Recording deleted");
  await page.getByRole("heading", { name: "Q3 review" }).waitFor({ state: "detached" });
  assert.ok(!(await stored("Q3 review")));
  await page.close();
});

test("importing without a system dialog goes through the page's file chooser", async () => {
  const { page } = await openMain();
  const chooser = page.waitForEvent("filechooser");
  await page.getByRole("button", { name: "Import audio" }).click();
  await (await chooser).setFiles({ name: "Entrevista café.wav", mimeType: "audio/wav", buffer: wavBytes(2) });
  await page.getByText("Audio imported", { exact: true }).waitFor();
  await page.getByRole("heading", { name: "Entrevista café", level: 1 }).waitFor();
  await row(page, "Entrevista café").waitFor();
  await page.close();
});

test("a WAV whose samples Parlova does not decode is imported with its length, and its view says why no waveform is shown", async () => {
  // Ninety seconds of telephone µ-law: 8 kHz, one byte per sample (format tag 7).
  const data = 8000 * 90;
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(7, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(8000, 24);
  header.writeUInt32LE(8000, 28);
  header.writeUInt16LE(1, 32);
  header.writeUInt16LE(8, 34);
  header.write("data", 36);
  header.writeUInt32LE(data, 40);
  const source = join(core.home, "sources", "Phone call.wav");
  await writeFile(source, Buffer.concat([header, Buffer.alloc(data, 0x7f)]));
  const imported = await invokeFromTest(core, "import_audio_file", { sourcePath: source });
  assert.equal(imported.duration, 90);
  assert.equal(imported.previewPeaks, undefined);

  const { page, problems } = await openMain();
  await row(page, "Phone call").locator(".rec-meta").getByText(/1:30/).waitFor();
  await row(page, "Phone call").locator(".row-main").click();
  const view = page.getByRole("article", { name: "Phone call" });
  const waveform = view.getByRole("slider", { name: "Progress bar" });
  await waveform.getByText("No waveform can be shown for this recording: Parlova cannot read the samples of this audio file.").waitFor();
  assert.equal(await waveform.locator("rect").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the library in Spanish and in the dark theme", async () => {
  await invokeFromTest(core, "save_config", { config: { appearance: { locale: "es" } } });
  const { page } = await openMain();
  await page.getByRole("complementary", { name: "Grabaciones" }).waitFor();
  await page.getByText("Ayer").first().waitFor();
  await page.getByRole("button", { name: "Cambiar tema" }).click();
  await page.locator('html[data-theme="dark"]').waitFor();
  await row(page, "Board meeting").locator(".row-main").click();
  await page.getByText("sin transcribir").waitFor();
  await screenshot(page, "playback-es-dark");
  await page.keyboard.press("Control+K");
  await page.getByRole("dialog", { name: "Paleta de comandos" }).waitFor();
  await page.keyboard.type("board");
  await screenshot(page, "palette-es-dark");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Paleta de comandos" }).waitFor({ state: "detached" });
  await page.setViewportSize({ width: 900, height: 700 });
  await page.getByRole("button", { name: "Abrir grabaciones" }).click();
  await page.getByRole("dialog", { name: "Grabaciones" }).waitFor();
  await screenshot(page, "drawer-es-dark");
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Grabaciones" }).waitFor({ state: "detached" });
  await invokeFromTest(core, "save_config", { config: { appearance: { locale: "en" } } });
  await page.evaluate(() => localStorage.setItem("parlova-theme", "light"));
  await page.close();
});
