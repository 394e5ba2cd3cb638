import assert from "node:assert/strict";
import { test } from "node:test";
import { openMainPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession, withSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  // Chromium's stand-in microphones, so the device list has something in it.
  ({ core, browser } = await session.open({}, { args: ["--use-fake-device-for-media-stream"] }));
});

async function openMain() {
  return openMainPage(browser, core);
}

/**
 * Waits until appConfig.json, as the core reads it, satisfies `check`; saves
 * go out without waiting for each other.
 * @param {(config: any) => boolean} check
 */
async function configWhere(check) {
  let config;
  for (let i = 0; i < 100; i++) {
    config = await invokeFromTest(core, "get_config");
    if (check(config)) return config;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`appConfig never matched; last: ${JSON.stringify(config)}`);
}

/**
 * The two system-wide shortcuts carry `mark` beside their key caps, on one line with them and
 * inside the dialog; the window's own two carry none.
 * @param {import("playwright-core").Locator} dialog
 * @param {import("playwright-core").Locator} section
 * @param {string} mark
 */
async function assertShortcutMarks(dialog, section, mark) {
  assert.deepEqual(await section.locator(".set-row-control").allTextContents(), [
    `${mark}CtrlShiftR`,
    `${mark}CtrlShiftW`,
    "CtrlK",
    "Esc",
  ]);
  const frame = await dialog.boundingBox();
  for (const row of (await section.locator(".set-row").all()).slice(0, 2)) {
    const badge = await row.getByText(mark, { exact: true }).boundingBox();
    const caps = await row.locator(".keycaps").boundingBox();
    assert.ok(badge && caps && frame);
    assert.ok(badge.x + badge.width <= caps.x, "the mark stands before the caps");
    assert.ok(Math.abs(badge.y + badge.height / 2 - (caps.y + caps.height / 2)) < 4, "on one line with them");
    assert.ok(badge.x >= frame.x && caps.x + caps.width <= frame.x + frame.width, "inside the dialog");
  }
}

/** @param {import("playwright-core").Page} page */
const settingsOf = (page) => page.getByRole("dialog", { name: /^(Settings|Ajustes)$/ });

test("the dialog opens at the section shown last and closes with Escape or the backdrop", async () => {
  const { page, problems } = await openMain();
  const dialog = settingsOf(page);

  await page.getByRole("button", { name: "Settings" }).click();
  await dialog.waitFor();
  // The first time: Transcription, whose settings come with their own feature.
  await dialog.getByRole("region", { name: "Transcription" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Transcription" }).getAttribute("aria-current"), "page");
  assert.equal(await dialog.getByText("esc to close").count(), 1);

  await dialog.getByRole("button", { name: "Shortcuts" }).click();
  const shortcuts = dialog.getByRole("region", { name: "Shortcuts" });
  const rows = await shortcuts
    .locator(".set-row")
    .evaluateAll((list) => list.map((row) => [row.querySelector(".set-label")?.textContent, [...row.querySelectorAll("kbd")].map((k) => k.textContent)]));
  assert.deepEqual(rows, [
    ["Record / stop", ["Ctrl", "Shift", "R"]],
    ["Show / hide widget", ["Ctrl", "Shift", "W"]],
    ["Command palette", ["Ctrl", "K"]],
    ["Close modal", ["Esc"]],
  ]);
  // A core without a desktop has no global shortcuts, and the section says so.
  assert.equal(
    await shortcuts.getByRole("note").textContent(),
    "This desktop doesn't let Parlova have system-wide shortcuts, so Record / stop and Show / hide widget have no keys here. Use the buttons in the window instead.",
  );
  // Nor do the keys of those two stand there as if they worked: each says so beside its
  // caps, in a window of 1024 × 700 too.
  await page.setViewportSize({ width: 1024, height: 700 });
  await assertShortcutMarks(dialog, shortcuts, "Not active on this desktop");
  await screenshot(page, "settings-shortcuts");
  await page.setViewportSize({ width: 1280, height: 800 });

  await dialog.getByRole("button", { name: "Recording" }).click();
  const recording = dialog.getByRole("region", { name: "Recording" });
  await recording.waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Shortcuts" }).getAttribute("aria-current"), null);

  // Escape closes it even from a text field inside it.
  await recording.getByRole("button", { name: "Webhook enabled" }).click();
  await recording.getByRole("textbox", { name: "Webhook URL" }).focus();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  // The palette opens it where it was left.
  await page.keyboard.press("Control+K");
  await page.keyboard.type("settings");
  await page.keyboard.press("Enter");
  await dialog.getByRole("region", { name: "Recording" }).waitFor();

  // A click inside does not close it; one on the dimmed page around it does.
  await dialog.getByRole("heading", { name: "Recording" }).click();
  assert.equal(await dialog.count(), 1);
  await page.mouse.click(20, 780);
  await dialog.waitFor({ state: "detached" });

  assert.deepEqual(problems, []);
  await page.close();
});

test("Appearance: Español switches the dialog at once and is saved with the theme kept; Dark is not saved", async () => {
  await invokeFromTest(core, "save_config", { config: { appearance: { locale: "en", theme: "auto" } } });
  const { page } = await openMain();
  const dialog = settingsOf(page);
  await page.getByRole("button", { name: "Settings" }).click();
  await dialog.getByRole("button", { name: "Appearance" }).click();
  const appearance = dialog.getByRole("region", { name: "Appearance" });

  const before = await invokeFromTest(core, "get_config");
  await appearance.getByRole("button", { name: "Dark" }).click();
  await page.locator('html[data-theme="dark"]').waitFor();
  assert.equal(await appearance.getByRole("button", { name: "Dark" }).getAttribute("aria-pressed"), "true");
  assert.equal(await appearance.getByRole("button", { name: "Light" }).getAttribute("aria-pressed"), "false");

  await appearance.getByRole("combobox", { name: "Interface language" }).selectOption("es");
  await page.getByRole("dialog", { name: "Ajustes" }).getByRole("region", { name: "Apariencia" }).waitFor();
  await dialog.getByRole("button", { name: "Grabación" }).waitFor();
  await dialog.getByText("Esc para cerrar").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("parlova.locale")), "es");
  assert.equal(await page.locator("html").getAttribute("lang"), "es");

  const after = await configWhere((c) => c.appearance?.locale === "es");
  // Only the language changed: the dark theme lives in the page, not in appConfig.
  assert.deepEqual(after.appearance, { ...before.appearance, locale: "es" });
  await screenshot(page, "settings-appearance-es-dark");
  await dialog.getByRole("button", { name: "Atajos" }).click();
  assert.equal(
    await dialog.getByRole("region", { name: "Atajos" }).getByRole("note").textContent(),
    "Este escritorio no permite a Parlova tener atajos globales, así que Grabar / parar y Mostrar / ocultar widget no tienen teclas aquí. Usa los botones de la ventana.",
  );
  await page.setViewportSize({ width: 1024, height: 700 });
  await assertShortcutMarks(dialog, dialog.getByRole("region", { name: "Atajos" }), "No activo en este escritorio");
  await screenshot(page, "settings-shortcuts-es-dark");
  await page.setViewportSize({ width: 1280, height: 800 });
  await dialog.getByRole("button", { name: "Apariencia" }).click();

  await dialog.getByRole("combobox", { name: "Idioma de la interfaz" }).selectOption("en");
  await configWhere((c) => c.appearance?.locale === "en");
  await page.evaluate(() => localStorage.setItem("parlova-theme", "light"));
  await page.close();
});

test("Recording: the switches save appConfig whole, the webhook address outlives its switch, the microphone goes to local storage", async () => {
  const { page } = await openMain();
  const dialog = settingsOf(page);
  await page.getByRole("button", { name: "Settings" }).click();
  await dialog.getByRole("button", { name: "Recording" }).click();
  const section = dialog.getByRole("region", { name: "Recording" });
  const mic = section.getByRole("combobox", { name: "Input microphone" });

  // Before the microphone was allowed the inputs have no names.
  const options = () => mic.locator("option").allTextContents();
  // The browser's device list arrives after the section has drawn.
  await mic.locator("option").nth(1).waitFor({ state: "attached" });
  assert.deepEqual(await options(), ["Automatic (system default)", "Microphone 1"]);
  assert.equal(await mic.inputValue(), "");

  // The list is asked for again at every opening.
  await browser.context.grantPermissions(["microphone"], { origin: core.origin });
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Settings" }).click();
  await section.waitFor();
  await section.getByRole("option", { name: "Fake Audio Input 1" }).waitFor({ state: "attached" });
  assert.deepEqual((await options()).slice(0, 3), ["Automatic (system default)", "Fake Default Audio Input", "Fake Audio Input 1"]);

  await mic.selectOption({ label: "Fake Audio Input 1" });
  const chosen = await mic.inputValue();
  assert.notEqual(chosen, "");
  assert.equal(await page.evaluate(() => localStorage.getItem("parlova.micDeviceId")), chosen);
  await mic.selectOption({ label: "Automatic (system default)" });
  assert.equal(await page.evaluate(() => localStorage.getItem("parlova.micDeviceId")), null);

  const save = section.getByRole("button", { name: "Save file" });
  assert.equal(await save.getAttribute("aria-pressed"), "true");
  await save.click();
  assert.equal(await save.getAttribute("aria-pressed"), "false");
  const saved = await configWhere((c) => c.recording?.saveRecording === false);
  // The whole document is written: the groups this section never touches are there too.
  assert.equal(saved.appearance.locale, "en");
  assert.equal(typeof saved.aiCoach, "object");

  const auto = section.getByRole("button", { name: "Transcribe automatically" });
  const autoBefore = (await auto.getAttribute("aria-pressed")) === "true";
  await auto.click();
  await configWhere((c) => c.recording?.autoTranscribe === !autoBefore);

  const webhook = section.getByRole("button", { name: "Webhook enabled" });
  const url = section.getByRole("textbox", { name: "Webhook URL" });
  if ((await webhook.getAttribute("aria-pressed")) !== "true") await webhook.click();
  assert.equal(await url.getAttribute("placeholder"), "https://…");
  await url.fill("");
  await url.pressSequentially("https://hooks.example/t?k=1");
  await configWhere((c) => c.recording?.webhookUrl === "https://hooks.example/t?k=1" && c.recording.webhookEnabled === true);
  await screenshot(page, "settings-recording");

  await webhook.click();
  await url.waitFor({ state: "detached" });
  const off = await configWhere((c) => c.recording?.webhookEnabled === false);
  assert.equal(off.recording.webhookUrl, "https://hooks.example/t?k=1");
  await page.close();
});

test("a fresh start shows the core's recording defaults", () =>
  withSession(async (session) => {
    const fresh = await session.startCore();
    const page = await browser.context.newPage();
    session.atEnd(() => page.close());
    await page.goto(fresh.url);
    await page.getByText("— v1.8.3 —").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = settingsOf(page);
    await dialog.getByRole("button", { name: "Recording" }).click();
    const section = dialog.getByRole("region", { name: "Recording" });
    assert.equal(await section.getByRole("button", { name: "Save file" }).getAttribute("aria-pressed"), "true");
    // appConfig.json does not exist yet: the core's recording group wins, except that its
    // "automatic transcription off", which nobody chose, does not turn live text off; the
    // switch shows what a recording will do.
    assert.equal(await section.getByRole("button", { name: "Transcribe automatically" }).getAttribute("aria-pressed"), "true");
    assert.equal(await section.getByRole("button", { name: "Webhook enabled" }).getAttribute("aria-pressed"), "false");
    assert.equal(await section.getByRole("textbox", { name: "Webhook URL" }).count(), 0);
  }));
