// When Deepgram's live text fails, the screen says what happened and what to do, in the
// interface language: the key it refused, the connection that was lost, or a fault of the
// service; the close code goes to the console only. Through the real core and the Deepgram
// double, in both languages.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { toastShown, watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";
import { shownText, wordingFaults } from "./support/shownText.mjs";
import { startSpeechDouble } from "./support/speechDoubles.mjs";

const KEY = "dg-live-key";
/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof startSpeechDouble>>} */
let deepgram;

const LANGUAGES = /** @type {const} */ ([
  {
    locale: "en",
    size: { width: 1280, height: 800 },
    dock: "Recording controls",
    start: "Start recording",
    finish: "Finish and save",
    title: "Recording in progress",
    logs: "Live transcription logs",
    more: "More",
    diagnostics: "Diagnostics",
    toast: "Deepgram live transcription error",
    key: "Deepgram refused the connection, so no live text comes. Check the Deepgram key in Settings → Transcription. The recording goes on.",
    network: "Live text stopped: the connection to Deepgram was lost. Check this computer's internet connection. The recording goes on.",
    service: "Deepgram stopped sending live text because of a problem on its side. The recording goes on; transcribe it afterwards to get the text.",
  },
  {
    locale: "es",
    size: { width: 1024, height: 700 },
    dock: "Controles de grabación",
    start: "Empezar grabación",
    finish: "Terminar y guardar",
    title: "Grabación en curso",
    logs: "Registros de la transcripción en vivo",
    more: "Más",
    diagnostics: "Diagnóstico",
    toast: null,
    key: "Deepgram rechazó la conexión, así que no llega texto en directo. Comprueba la clave de Deepgram en Ajustes → Transcripción. La grabación continúa.",
    network: "El texto en directo se ha detenido: se perdió la conexión con Deepgram. Comprueba la conexión a internet de este ordenador. La grabación continúa.",
    service: "Deepgram dejó de enviar texto en directo por un problema suyo. La grabación continúa; transcríbela después para obtener el texto.",
  },
]);

/** @typedef {typeof LANGUAGES[number]} Language */

useSession(async (session) => {
  deepgram = session.keep(await startSpeechDouble({ kind: "deepgram", secret: KEY }));
  ({ core, browser } = await session.open({ env: deepgram.coreEnv }, { micFile: await session.toneFile(60) }));
});

/** @param {string} apiKey */
async function useDeepgramKey(apiKey) {
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: {
      ...config,
      transcription: { ...(config.transcription ?? {}), provider: "own", apiKey },
      // The Zazaduzud says why no text comes; it asks no service for anything.
      aiCoach: { ...(config.aiCoach ?? {}), enabled: true, automatic: false, decider: "jev" },
      meetingSummary: { ...(config.meetingSummary ?? {}), enabledPromptOnStop: false },
    },
  });
}

/**
 * Records with live text from the double; `fail` makes it fail once the recording runs.
 * Returns the sentence the screen said, and what the console got.
 * @param {Language} L
 * @param {"key" | "network" | "service"} kind
 */
async function recordUntilItFails(L, kind) {
  await useDeepgramKey(kind === "key" ? "dg-refused-key" : KEY);
  const page = await browser.context.newPage();
  await page.setViewportSize(L.size);
  await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
  const problems = watchPage(page, core.origin);
  /** @type {string[]} */
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  try {
    await page.goto(core.url);
    await failAndFinish(page, L, kind, consoleLines);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
}

/**
 * @param {import("playwright-core").Page} page
 * @param {Language} L
 * @param {"key" | "network" | "service"} kind
 * @param {string[]} consoleLines
 */
async function failAndFinish(page, L, kind, consoleLines) {
  const dock = page.getByRole("contentinfo", { name: L.dock });
  const sockets = deepgram.seen.sockets.length;
  await dock.getByRole("button", { name: L.start }).click();
  await page.getByRole("heading", { name: L.title }).waitFor();
  if (kind !== "key") {
    // Live text runs first: the double has the socket and audio arrives.
    for (let i = 0; i < 600 && !(deepgram.seen.sockets[sockets]?.audioBytes > 0); i++) await page.waitForTimeout(50);
    assert.ok(deepgram.seen.sockets[sockets], "the live socket opened");
    if (kind === "network") deepgram.endLive();
    else deepgram.endLive(1011, "NET-0001 internal");
  }
  // The Zazaduzud's panel says why no text comes, and so does the diagnostics' log.
  const sentence = L[kind];
  await page.getByTestId("coach-panel").getByText(sentence, { exact: true }).waitFor({ timeout: 30_000 });
  const diagnostics = page.getByRole("region", { name: L.logs });
  if ((await diagnostics.count()) === 0) {
    await page.getByRole("button", { name: L.more }).click();
    await page.getByRole("menuitemcheckbox", { name: new RegExp(L.diagnostics) }).click();
  }
  await diagnostics.getByText(sentence, { exact: true }).first().waitFor();
  if (L.toast) await toastShown(page, L.toast);
  const shown = await shownText(page);
  assert.doesNotMatch(shown, /WebSocket|\b10(06|11)\b|NET-0001/);
  assert.deepEqual(await wordingFaults(page, { screen: `live text ${kind}`, spanish: L.locale === "es", ownPaths: [core.home] }), []);
  const code = kind === "service" ? "1011" : "1006";
  assert.ok(consoleLines.some((line) => line.includes(`close ${code}`)), `the console has the close code:\n${consoleLines.join("\n")}`);
  await screenshot(page, `live-failure-${kind}-${L.locale}-${L.size.width}x${L.size.height}`);
  await assertAccessible(page, `live text failed (${kind}) in ${L.locale}`);
  // The recording goes on, and ends as usual.
  await dock.getByRole("button", { name: L.finish }).click();
  await dock.getByRole("button", { name: L.start }).waitFor({ timeout: 30_000 });
}

for (const L of LANGUAGES) {
  for (const kind of /** @type {const} */ (["key", "network", "service"])) {
    test(`a ${kind} failure of Deepgram's live text is said in words, in ${L.locale}`, () => recordUntilItFails(L, kind));
  }
}
