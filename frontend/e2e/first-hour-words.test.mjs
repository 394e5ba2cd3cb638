import assert from "node:assert/strict";
import { cp, symlink, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { answerAsChatModel, coachProvider } from "./support/chatDouble.mjs";
import { screenshot, wavBytes } from "./support/fixtures.mjs";
import { overflowFaults } from "./support/layout.mjs";
import { useSession, withSession } from "./support/session.mjs";
import { wordingFaults } from "./support/shownText.mjs";

// A new user's first hour in each language, on a fresh home with no device token and no
// network (the search model cannot be downloaded either), in a browser tab: the setup with
// its defaults, an audio file imported, transcribed and summarised, a document imported, a
// folder linked (first one that does not exist) and a consultation with a trusted companion
// wiki. After every step, nothing the page shows may be internal text (JSON, an OS or
// library message, a model id, a digest, a temporary file) and, in Spanish, no line may be
// English. The only thing that answers is a small language-model double on this machine.

const here = dirname(fileURLToPath(import.meta.url));
const FIXTURE = join(here, "../../tests/fixtures/morvane_project");
const NODE_MODULES = join(here, "../node_modules");
const ANSWER = { en: "The standard plan costs 40 euros per seat and month.", es: "El plan estándar cuesta 40 euros por puesto y mes." };

const LANGUAGES = /** @type {const} */ ([
  {
    locale: "en",
    size: { width: 1280, height: 800 },
    start: "Start",
    continue: "Continue",
    startTestCall: "Start test call",
    wikiFailed: /^The wiki could not be prepared: The search model could not be downloaded\./,
    withoutWiki: "Continue without a wiki",
    testCall: "Test call",
    done: "Test call finished",
    finish: "Finish",
    dock: "Recording controls",
    dockNotice: "Parlova Cloud: no device token",
    dockLink: "Set up the token",
    noLiveText: "No live text to listen to",
    detector: /^The help detector uses Parlova Cloud, which needs a device token on this computer: put it in .*device_token, or choose JEV \(TypeSafe\) as the help detector\.$/,
    importAudio: "Import audio",
    importing: "Importing audio…",
    imported: "Audio imported",
    actions: "Open recording actions",
    transcribe: "Transcribe",
    summary: "Summary",
    summaryDialog: "Meeting summary",
    generate: "Generate summary",
    token: /Parlova Cloud needs a device token on this computer: put it in .*device_token, or choose another service\./,
    settings: "Settings",
    wikis: "Wikis",
    newWiki: "New wiki",
    linkFolder: "Link folder",
    folderPath: "Folder path",
    notFound: (/** @type {string} */ path) => `There is no folder at ${path}. Check the path and try again.`,
    trustDialog: "Run this wiki's server?",
    trust: "Trust and run",
    zeroOfTwo: /0 of 2 indexed/,
    modelFailed: "The search model could not be downloaded. Check the internet connection and try again.",
    retry: "Retry",
    advanced: "Advanced tools",
    tools: "Advanced tools of the wiki",
    importDocs: "Import documents",
    noOriginal: "Sent from this page: no original file to follow",
    searchTitle: "Test search",
    search: "Search",
    question: "Question for the Zazaduzud",
    ask: "Ask",
    tryWiki: "Try wiki",
    askText: "How much does the standard plan cost per seat?",
    document: "pricing.md",
  },
  {
    locale: "es",
    size: { width: 1024, height: 700 },
    start: "Empezar",
    continue: "Continuar",
    startTestCall: "Empezar la llamada de prueba",
    wikiFailed: /^No se ha podido preparar la wiki: No se pudo descargar el modelo de búsqueda\./,
    withoutWiki: "Seguir sin wiki",
    testCall: "Llamada de prueba",
    done: "Llamada de prueba terminada",
    finish: "Terminar",
    dock: "Controles de grabación",
    dockNotice: "Parlova Cloud: sin token de dispositivo",
    dockLink: "Configurar el token",
    noLiveText: "No hay texto en directo que escuchar",
    detector: /^El detector de ayuda usa Parlova Cloud, que necesita un token de dispositivo en este ordenador: ponlo en .*device_token o elige JEV \(TypeSafe\) como detector de ayuda\.$/,
    importAudio: "Importar audio",
    importing: "Importando audio…",
    imported: "Audio importado",
    actions: "Abrir acciones de grabación",
    transcribe: "Transcribir",
    summary: "Resumen",
    summaryDialog: "Resumen de reunión",
    generate: "Generar resumen",
    token: /Parlova Cloud necesita un token de dispositivo en este ordenador: ponlo en .*device_token o elige otro servicio\./,
    settings: "Ajustes",
    wikis: "Wikis",
    newWiki: "Nueva wiki",
    linkFolder: "Conectar carpeta",
    folderPath: "Ruta de la carpeta",
    notFound: (/** @type {string} */ path) => `No hay ninguna carpeta en ${path}. Revisa la ruta y vuelve a intentarlo.`,
    trustDialog: "¿Ejecutar el servidor de esta wiki?",
    trust: "Confiar y ejecutar",
    zeroOfTwo: /0 de 2 indexados/,
    modelFailed: "No se pudo descargar el modelo de búsqueda. Comprueba la conexión a internet y vuelve a intentarlo.",
    retry: "Reintentar",
    advanced: "Herramientas avanzadas",
    tools: "Herramientas avanzadas de la wiki",
    importDocs: "Importar documentos",
    noOriginal: "Enviado desde esta página: no hay archivo original que seguir",
    searchTitle: "Búsqueda de prueba",
    search: "Buscar",
    question: "Pregunta para el Zazaduzud",
    ask: "Preguntar",
    tryWiki: "Probar wiki",
    askText: "¿Cuánto cuesta el plan estándar por puesto?",
    document: "precios.md",
  },
]);

/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {string} */
let work;
/** @type {import("./support/session.mjs").LoopbackServer} */
let model;
/** @type {"en" | "es"} */
let answering = "en";

useSession(async (session) => {
  work = await session.scratch();
  await writeFile(join(work, "call.wav"), wavBytes(4, 16000, 330));
  await writeFile(join(work, "pricing.md"), "# Pricing\nThe Team plan costs 29 EUR per user and month.\n");
  await writeFile(join(work, "precios.md"), "# Precios\nEl plan Equipo cuesta 29 EUR por usuario y mes.\n");
  await cp(FIXTURE, join(work, "proj"), { recursive: true });
  await symlink(NODE_MODULES, join(work, "proj", "node_modules"));
  model = await session.serve(answerAsChatModel({ answer: () => ANSWER[answering] }));
  browser = await session.launchBrowser({ firstRun: true, micFile: await session.toneFile(30) });
});

for (const L of LANGUAGES) {
  test(`the first hour without a token or a network says every failure in words, in ${L.locale}`, () =>
    withSession(async (session) => {
      answering = L.locale;
      const core = await session.startCore({
        env: { PARLOVA_DEVICE_TOKEN: "", PARLOVA_API_BASE: "http://127.0.0.1:9", PARLOVA_RAG_MODEL_HUB: "http://127.0.0.1:9" },
      });
      const page = await browser.context.newPage();
      session.atEnd(() => page.close());
      await page.setViewportSize(L.size);
      await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
      const problems = watchPage(page, core.origin);
      /** @type {string[]} */
      const faults = [];
      const look = async (/** @type {string} */ screen) => {
        faults.push(...(await wordingFaults(page, { screen, spanish: L.locale === "es", ownPaths: [core.home, work] })));
        await screenshot(page, `first-hour-words-${L.locale}-${screen.replace(/[^a-z0-9]+/gi, "-")}`);
      };
      await page.goto(core.url);

      // The setup with its defaults. Offline, the demo wiki cannot be made: it says why.
      const wizard = page.getByRole("dialog").filter({ has: page.locator(".ob-progress") });
      await wizard.getByRole("button", { name: L.start, exact: true }).click();
      await look("setup transcription");
      await wizard.getByRole("button", { name: L.continue }).click();
      await look("setup zazaduzud");
      await wizard.getByRole("button", { name: L.continue }).click();
      await wizard.getByRole("button", { name: L.startTestCall }).click();
      const wikiFailure = wizard.getByRole("alert");
      await wikiFailure.getByText(L.wikiFailed).waitFor({ timeout: 60_000 });
      await look("setup wiki failed");
      await wikiFailure.getByRole("button", { name: L.withoutWiki }).click();

      // The test call: the dock's notice is one line with its link, and the dock stays low.
      const dock = page.getByRole("contentinfo", { name: L.dock });
      await page.getByRole("region", { name: L.testCall }).locator(".ob-test-progress").waitFor({ timeout: 60_000 });
      const notice = dock.getByTestId("cloud-token-notice");
      await notice.getByText(L.dockNotice, { exact: true }).waitFor();
      await notice.getByRole("button", { name: L.dockLink }).waitFor();
      const height = await dock.evaluate((el) => el.getBoundingClientRect().height);
      assert.ok(height <= 110, `the dock is ${height}px high during the test call`);
      // The Zazaduzud does not ask for more speech that no transcription could hear: it says why.
      const listening = page.getByTestId("coach-panel");
      await listening.getByText(L.noLiveText, { exact: true }).waitFor({ timeout: 30_000 });
      await listening.getByText(L.token).waitFor();
      await look("test call");
      const result = page.getByRole("dialog", { name: L.done });
      await result.waitFor({ timeout: 90_000 });
      await look("test call verdict");
      await result.getByRole("button", { name: L.finish }).click();
      await result.waitFor({ state: "detached" });

      // The coach answers through the double from now on; the rest stays as the setup left it.
      const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
      await invokeFromTest(core, "save_config", {
        config: {
          ...config,
          aiCoach: {
            ...(config.aiCoach ?? {}),
            enabled: true,
            ragEnabled: true,
            ...coachProvider(model),
          },
        },
      });
      await page.reload();
      // Under the AI service (no longer the cloud), the notice is about the help detector.
      await page.getByRole("button", { name: L.settings, exact: true }).first().click();
      const coachSettings = page.getByRole("dialog", { name: L.settings });
      await coachSettings.locator(".settings-nav-item", { hasText: "Zazaduzud" }).click();
      await coachSettings.getByTestId("cloud-token-notice").getByText(L.detector).waitFor();
      await look("zazaduzud settings");
      await page.keyboard.press("Escape");
      await coachSettings.waitFor({ state: "detached" });

      // An audio file through the page's chooser, told in the interface language.
      const chooser = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: L.importAudio, exact: true }).click();
      await (await chooser).setFiles(join(work, "call.wav"));
      await page.locator("article.playback").waitFor();
      const toasts = async () => /** @type {string[]} */ (await page.evaluate(() => /** @type {any} */ (window).__parlovaToasts ?? []));
      assert.ok((await toasts()).includes(L.importing), `toasts: ${(await toasts()).join(" | ")}`);
      assert.ok((await toasts()).includes(L.imported), `toasts: ${(await toasts()).join(" | ")}`);
      await look("imported");

      // Its file transcription: no token is held, and the notice says where it goes.
      await recordingAction(page, L, L.transcribe);
      await page.waitForFunction((source) => /** @type {string[]} */ (/** @type {any} */ (window).__parlovaToasts ?? []).some((t) => new RegExp(source).test(t)), L.token.source);
      await look("file transcription");

      // A summary of the recording, which has no transcript yet: the same reason, in the dialog.
      await recordingAction(page, L, L.summary);
      const summary = page.getByRole("dialog", { name: L.summaryDialog });
      await summary.getByRole("button", { name: L.generate }).click();
      await summary.getByText(L.token).waitFor({ timeout: 30_000 });
      await look("summary");
      await page.keyboard.press("Escape");
      await summary.waitFor({ state: "detached" });

      // A wiki: a folder typed that does not exist, then the companion project's folder.
      await page.getByRole("button", { name: L.settings, exact: true }).first().click();
      const settings = page.getByRole("dialog", { name: L.settings });
      await settings.locator(".settings-nav-item", { hasText: L.wikis }).click();
      await settings.getByRole("button", { name: L.newWiki }).click();
      const linked = settings.locator(".kb-panel");
      const missing = join(core.home, "Notas que no existen");
      await linked.getByRole("button", { name: L.linkFolder }).click();
      await linked.getByLabel(L.folderPath).fill(missing);
      await linked.getByRole("button", { name: L.linkFolder }).last().click();
      await linked.getByRole("alert").getByText(L.notFound(missing), { exact: true }).waitFor();
      await look("link missing folder");
      await linked.getByLabel(L.folderPath).fill(join(work, "proj", "wiki", "sales"));
      await linked.getByRole("button", { name: L.linkFolder }).last().click();
      const trust = page.getByRole("dialog", { name: L.trustDialog });
      await trust.getByRole("button", { name: L.trust }).click();
      await trust.waitFor({ state: "detached" });
      await linked.locator(".kb-folder").waitFor({ timeout: 30_000 });
      await look("linked folder");
      // Without the search model: said once for the screen, with its Retry.
      const failed = settings.getByTestId("search-model-failed");
      await failed.getByText(L.modelFailed, { exact: true }).waitFor({ timeout: 30_000 });
      await failed.getByRole("button", { name: L.retry }).waitFor();
      assert.equal(await settings.getByText(L.modelFailed, { exact: true }).count(), 1, "the missing model is said once");
      await linked.locator(".kb-folder").getByText(L.zeroOfTwo).waitFor({ timeout: 30_000 });

      // A document from this page, and the test search: its failure beside its button.
      await settings.getByRole("button", { name: L.advanced }).click();
      const tools = settings.getByRole("region", { name: L.tools });
      const docChooser = page.waitForEvent("filechooser");
      await tools.getByRole("button", { name: L.importDocs }).click();
      await (await docChooser).setFiles(join(work, L.document));
      const row = tools.locator(".kb-doc").filter({ hasText: L.document });
      await row.getByText(L.noOriginal, { exact: true }).waitFor({ timeout: 30_000 });
      await look("document imported");
      await tools.getByRole("textbox", { name: L.searchTitle }).fill(L.askText);
      await tools.getByRole("button", { name: L.search, exact: true }).click();
      await tools.locator(".kb-test").getByRole("alert").waitFor({ timeout: 30_000 });
      await look("test search");
      assert.equal(await settings.getByText(L.modelFailed, { exact: true }).count(), 1, "the missing model is said once");

      // The consultation on the trusted wiki: its server is read even without the model.
      await settings.getByRole("button", { name: L.tryWiki }).first().click();
      await settings.waitFor({ state: "detached" });
      const coach = page.getByTestId("coach-panel");
      await coach.getByLabel(L.question).fill(L.askText);
      await coach.getByRole("button", { name: L.ask, exact: true }).click();
      await coach.getByText(ANSWER[L.locale]).waitFor({ timeout: 90_000 });
      await look("consultation");
      // Checked here as well as when the page settles: the wiki's state line is long enough to
      // widen the consultation, and the page may not stay still long enough to be looked at.
      assert.deepEqual(await overflowFaults(page), [], "controls outside their containers in the consultation");

      assert.deepEqual(faults, []);
      assert.deepEqual(problems, []);
    }));
}

/**
 * Runs one of the playback view's actions: a header button on a wide window, an item of
 * its "…" menu on a narrow one.
 * @param {import("playwright-core").Page} page
 * @param {(typeof LANGUAGES)[number]} L
 * @param {string} name
 */
async function recordingAction(page, L, name) {
  const view = page.locator("article.playback");
  const menu = view.getByRole("button", { name: L.actions });
  if (await menu.isVisible()) {
    await menu.click();
    await view.getByRole("menuitem", { name, exact: true }).click();
  } else {
    await view.getByRole("button", { name, exact: true }).click();
  }
}
