import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { openMainPage, watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { placeTinySearchModel, screenshot, writeLegacyRecordings } from "./support/fixtures.mjs";
import { overflowFaults } from "./support/layout.mjs";
import { useSession, withSession } from "./support/session.mjs";

// A new user's first hour on a fresh home without a device token, in a browser tab: the
// setup with its defaults ends with a verdict that says the cloud needs a token, nothing
// alarms at every recording start, documents and folders come in without native dialogs,
// the start screen can always be reached again, and a question to the Zazaduzud says where
// the token goes without the path pushing the panel out of the window.

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

// No token anywhere, and nothing may leave the machine; the tiny search model stands in for
// the real one, so the demo wiki needs no download.
const OFFLINE = { PARLOVA_DEVICE_TOKEN: "", PARLOVA_API_BASE: "http://127.0.0.1:9", PARLOVA_RAG_MODEL_HUB: "http://127.0.0.1:9" };

useSession(async (session) => {
  ({ core, browser } = await session.open(
    {
      prepare: async (home) => {
        await placeTinySearchModel(home);
        await writeLegacyRecordings(home, [{ title: "Quarterly review", days: 2 }]);
      },
      env: OFFLINE,
    },
    { firstRun: true, micFile: await session.toneFile(30) },
  ));
});

const TOKEN_FILE = (/** @type {{ home: string }} */ c) => join(c.home, "Parlova", "device_token");

test("without a device token the setup's defaults end with a verdict that names the cloud and the token", () =>
  withSession(async (session) => {
    // A home of its own with nothing in it: the setup opens by itself.
    await setupWithDefaults(await session.startCore({ prepare: placeTinySearchModel, env: OFFLINE }));
  }));

/** @param {import("./support/core.mjs").Core} fresh */
async function setupWithDefaults(fresh) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const problems = watchPage(page, fresh.origin);
  await page.goto(fresh.url);
  const wizard = page.getByRole("dialog").filter({ has: page.locator(".ob-progress") });
  await wizard.getByRole("button", { name: "Start", exact: true }).click();
  // Step 2: the cloud stays the default; it says what it needs and which choices work now.
  const services = wizard.getByRole("radiogroup", { name: "Transcription" });
  assert.equal(await services.getByRole("radio", { name: /Parlova Cloud/ }).getAttribute("aria-checked"), "true");
  await services.getByText("Needs a device token on this computer. On this computer or your own key work now.").waitFor();
  const notice = wizard.getByTestId("cloud-token-notice");
  await notice.waitFor();
  assert.match((await notice.textContent()) ?? "", /Parlova Cloud needs a device token on this computer: put it in .*device_token, or choose another service\./);
  assert.ok((await notice.textContent())?.includes(TOKEN_FILE(fresh)));
  await screenshot(page, "first-hour-setup-no-token");
  await wizard.getByRole("button", { name: "Continue" }).click();
  // Step 3: the coach, switched on for a new user, runs on the cloud by default, and says so.
  await wizard.getByTestId("ob-coach-no-token").waitFor();
  await wizard.getByRole("button", { name: "Continue" }).click();
  // Step 4: the demo wiki, then the test call.
  await wizard.getByRole("button", { name: "Start test call" }).click();

  const strip = page.getByRole("region", { name: "Test call" });
  await strip.getByText(/Test call · \d+ s/).waitFor({ timeout: 60_000 });
  // The dock says it too; no red toast, and the live text is not attempted.
  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByTestId("cloud-token-notice").waitFor();
  await screenshot(page, "first-hour-test-call-no-token");

  const result = page.getByRole("dialog", { name: "Test call finished" });
  await result.waitFor({ timeout: 60_000 });
  const verdict = (await result.textContent()) ?? "";
  assert.match(verdict, /No words were heard: Parlova Cloud failed\. Parlova Cloud needs a device token on this computer/);
  assert.match(verdict, /The Zazaduzud did not answer: Parlova Cloud needs a device token/);
  assert.ok(verdict.includes(TOKEN_FILE(fresh)));
  await screenshot(page, "first-hour-verdict-no-token");
  const toasts = await page.evaluate(() => /** @type {any} */ (window).__parlovaToasts ?? []);
  assert.deepEqual(toasts.filter((/** @type {string} */ t) => /Parlova Cloud|device|dispositivo/i.test(t)), [], "no toast about the cloud");
  await result.getByRole("button", { name: "Finish" }).click();
  await result.waitFor({ state: "detached" });

  // The transcription settings say it too, with where the token goes.
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Transcription" }).click();
  await settings.getByTestId("cloud-token-notice").waitFor();
  await screenshot(page, "first-hour-settings-no-token");
  assert.deepEqual(problems, []);
  await page.close();
}

test("the Spanish screens say the same at 1024×700", async () => {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.addInitScript(() => localStorage.setItem("parlova.locale", "es"));
  const problems = watchPage(page, core.origin);
  await invokeFromTest(core, "save_config", { config: { ...(await invokeFromTest(core, "get_config")), appearance: { theme: "light", locale: "es" } } });
  await page.goto(core.url);
  const dock = page.getByRole("contentinfo", { name: "Controles de grabación" });
  const notice = dock.getByTestId("cloud-token-notice");
  await notice.waitFor();
  // One short line in the dock; its link opens the settings where the whole sentence stands.
  assert.equal(await notice.locator("span").innerText(), "Parlova Cloud: sin token de dispositivo");
  await screenshot(page, "first-hour-dock-no-token-es");
  await notice.getByRole("button", { name: "Configurar el token" }).click();
  const settings = page.getByRole("dialog", { name: "Ajustes" });
  await settings.getByTestId("cloud-token-notice").getByText(/Parlova Cloud necesita un token de dispositivo en este ordenador: ponlo en /).waitFor();
  await settings.getByRole("button", { name: "Zazaduzud" }).click();
  await settings.getByTestId("cloud-token-notice").waitFor();
  await screenshot(page, "first-hour-coach-no-token-es");
  await settings.getByRole("button", { name: "Transcripción" }).click();
  await settings.getByTestId("cloud-token-notice").getByText(/necesita un token de dispositivo/).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
  await invokeFromTest(core, "save_config", { config: { ...(await invokeFromTest(core, "get_config")), appearance: { theme: "auto", locale: "en" } } });
});

test("in a browser tab documents come through the page's picker, a folder by its typed path, and no window button shows", async () => {
  const docs = join(core.home, "docs");
  const handbook = join(core.home, "Handbook");
  await mkdir(docs, { recursive: true });
  await mkdir(handbook, { recursive: true });
  await writeFile(join(docs, "pricing.md"), "# Pricing\nThe Team plan costs 29 EUR per user and month.\n");
  await writeFile(join(handbook, "travel.md"), "Train tickets are booked in second class.\n");
  await invokeFromTest(core, "rag_create_project", { input: { name: "Sales" } });

  const { page, problems } = await openMainPage(browser, core);
  for (const name of ["Minimize", "Maximize", "Close"]) {
    assert.equal(await page.locator("header.titlebar").getByRole("button", { name, exact: true }).count(), 0, name);
  }

  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Wikis" }).click();
  await settings.getByRole("heading", { name: "Sales" }).waitFor();

  // A folder: the link asks for its path.
  await settings.getByRole("button", { name: "Link folder" }).click();
  await settings.getByLabel("Folder path").fill(handbook);
  await screenshot(page, "first-hour-folder-path");
  await settings.getByRole("button", { name: "Link folder" }).last().click();
  await settings.locator(".kb-folder").filter({ hasText: "Handbook" }).waitFor({ timeout: 30_000 });

  // Documents: the page's own file picker, the bytes sent to the core.
  await settings.getByRole("button", { name: "Advanced tools" }).click();
  const tools = settings.getByRole("region", { name: "Advanced tools of the wiki" });
  const chooser = page.waitForEvent("filechooser");
  await tools.getByRole("button", { name: "Import documents" }).click();
  await (await chooser).setFiles(join(docs, "pricing.md"));
  await tools.locator(".kb-doc").filter({ hasText: "pricing.md" }).getByText(/^indexed · \d+ fragments?$/).waitFor({ timeout: 30_000 });
  assert.deepEqual(problems, []);
  await page.close();
});

test("Esc and a second click on the open recording lead back to the start screen; Try wiki opens the consultation", async () => {
  const { page, problems } = await openMainPage(browser, core);
  const ready = page.getByRole("heading", { name: "Ready to listen." });
  await ready.waitFor();
  const row = page.locator(".rec-row").filter({ has: page.getByText("Quarterly review", { exact: true }) }).locator(".row-main");

  await row.click();
  await ready.waitFor({ state: "detached" });
  await page.keyboard.press("Escape");
  await ready.waitFor();

  await row.click();
  await ready.waitFor({ state: "detached" });
  await row.click();
  await ready.waitFor();

  // With a recording open, Try wiki shows the consultation, not the recording.
  const config = await invokeFromTest(core, "get_config");
  await invokeFromTest(core, "save_config", { config: { ...config, aiCoach: { ...(config.aiCoach ?? {}), enabled: true } } });
  await page.reload();
  await row.click();
  await ready.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Wikis" }).click();
  await settings.getByRole("button", { name: "Try wiki" }).first().click();
  await settings.waitFor({ state: "detached" });
  await page.locator(".workspace[data-mode=empty]").waitFor();
  assert.equal(await row.getAttribute("aria-current"), null, "the recording was put away");
  await screenshot(page, "first-hour-try-wiki");
  assert.deepEqual(problems, []);
  await page.close();
});

test("without a token a question says where the token goes, and the activity card keeps that path inside", () =>
  withSession(async (session) => {
    // A settings folder whose path has no place to break, as a long user or folder name gives.
    const folder = join(await session.scratch(), "ConfiguracionCompartidaDelEquipoDeVentasDeLaOficinaCentral");
    await mkdir(folder, { recursive: true });
    const own = await session.startCore({ prepare: placeTinySearchModel, env: { ...OFFLINE, XDG_CONFIG_HOME: folder } });
    const config = await invokeFromTest(own, "get_config");
    await invokeFromTest(own, "save_config", {
      config: { ...config, onboarding: { completedAt: "2020-01-01T00:00:00.000Z", skipped: true }, aiCoach: { enabled: true } },
    });
    const { page, problems } = await openMainPage(browser, own);
    session.atEnd(() => page.close());
    const panel = page.getByTestId("coach-panel");
    await panel.getByRole("button", { name: "Consult", exact: true }).click();
    await panel.getByLabel("Question for the Zazaduzud").fill("How much does the Team plan cost?");
    await panel.getByRole("button", { name: "Ask", exact: true }).click();

    // The failure is said once, in the words that name the missing token and where it goes.
    const file = join(folder, "Parlova", "device_token");
    const sentence = `Parlova Cloud needs a device token on this computer: put it in ${file}, or choose another service.`;
    const error = panel.locator(".coach-error");
    await error.waitFor({ timeout: 60_000 });
    assert.equal(await error.innerText(), sentence);

    // The activity card holds the same sentence, path and all, inside the panel at both sizes.
    await panel.getByRole("button", { name: "View Zazaduzud activity" }).click();
    const activity = panel.locator(".coach-activity");
    await activity.getByText(sentence, { exact: true }).waitFor();
    for (const size of [
      { width: 1280, height: 800 },
      { width: 1024, height: 700 },
    ]) {
      await page.setViewportSize(size);
      assert.deepEqual(await overflowFaults(page), [], `controls outside their containers at ${size.width}×${size.height}`);
      const boxes = await page.evaluate(() => {
        const box = (/** @type {Element | null | undefined} */ el) => el?.getBoundingClientRect().toJSON();
        const panel = document.querySelector('[data-testid="coach-panel"]');
        return {
          panel: box(panel),
          activity: box(panel?.querySelector(".coach-activity")),
          path: box(panel?.querySelector(".coach-feedback-current span")),
          collapse: box(panel?.querySelector('button[aria-label="Collapse"]')),
          page: { scroll: document.documentElement.scrollWidth, width: document.documentElement.clientWidth },
        };
      });
      assert.ok(boxes.page.scroll <= boxes.page.width, `the window scrolls sideways at ${size.width}: ${JSON.stringify(boxes.page)}`);
      for (const name of /** @type {const} */ (["activity", "path", "collapse"])) {
        const inner = boxes[name];
        assert.ok(
          inner.left >= boxes.panel.left - 1 && inner.right <= boxes.panel.right + 1,
          `the ${name} box leaves the panel at ${size.width}: ${JSON.stringify(inner)} in ${JSON.stringify(boxes.panel)}`,
        );
      }
      assert.ok(boxes.panel.right <= size.width, `the panel leaves the window at ${size.width}: ${JSON.stringify(boxes.panel)}`);
      await screenshot(page, `first-hour-coach-activity-no-token-${size.width}x${size.height}`);
    }
    assert.deepEqual(problems, []);
  }));
