// The paths a new user takes with their own services, each from a fresh home with no device
// token: a recording whose live text stopped half-way is transcribed again from its file,
// an OpenAI-compatible server that wants no key writes a summary, and the webhook of the
// recording settings receives the final text of a saved recording.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot, wavBytes } from "./support/fixtures.mjs";
import { contrastFaults, overflowFaults } from "./support/layout.mjs";
import { startSpeechDouble } from "./support/speechDoubles.mjs";
import { useSession } from "./support/session.mjs";

const DEEPGRAM_KEY = "dg-key-own";
const FILE_TEXT = "[Speaker 0]\nHello there.\n\n[Speaker 1]\nHi!";
const SUMMARY = "Decisions: ship on Friday.";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {{ base: string, seen: Array<{ method: string, path: string, headers: import("node:http").IncomingHttpHeaders, body: string }> }} */
let http;

/**
 * One loopback server for the user's chat server and the webhook: it records what it gets.
 * @param {import("./support/session.mjs").Session} session
 */
async function startHttpDouble(session) {
  /** @type {Array<{ method: string, path: string, headers: import("node:http").IncomingHttpHeaders, body: string }>} */
  const seen = [];
  const { base } = await session.serve((req, res) => {
    /** @type {Buffer[]} */
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      seen.push({ method: String(req.method), path: String(req.url), headers: req.headers, body });
      if (req.url === "/v1/chat/completions") {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        for (const piece of ["Decisions: ", "ship on Friday."]) {
          res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`);
        }
        res.end("data: [DONE]\n\n");
        return;
      }
      if (req.url?.startsWith("/hook")) {
        res.writeHead(204);
        res.end();
        return;
      }
      res.writeHead(404);
      res.end();
    });
  });
  return { base, seen };
}

useSession(async (session) => {
  const deepgram = session.keep(await startSpeechDouble({ kind: "deepgram", secret: DEEPGRAM_KEY }));
  http = await startHttpDouble(session);
  ({ core, browser } = await session.open({ env: deepgram.coreEnv }, { micFile: await session.toneFile(30) }));
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: {
      ...config,
      transcription: { ...(config.transcription ?? {}), provider: "own", apiKey: DEEPGRAM_KEY },
      aiCoach: {
        provider: "openai-compat",
        providerExplicit: true,
        providers: { "openai-compat": { url: `${http.base}/v1`, model: "local-model" } },
        timeoutMs: 30000,
      },
    },
  });
});

/** A recording the library adopts from a WAV file, with the text given. */
async function recordingWith(/** @type {{ transcription: string, utterances?: object[] }} */ text) {
  const id = randomUUID();
  await mkdir(join(core.home, "Parlova", "Recordings"), { recursive: true });
  await writeFile(join(core.home, "Parlova", "Recordings", `${id}.wav`), wavBytes(2, 16000, 300));
  await invokeFromTest(core, "load_recordings");
  await invokeFromTest(core, "update_recording_transcription", { id, transcription: text.transcription });
  if (text.utterances) await invokeFromTest(core, "update_recording_utterances", { id, utterances: text.utterances });
  return id;
}

/** @param {string} id */
async function stored(id) {
  const all = /** @type {Array<Record<string, any>>} */ (await invokeFromTest(core, "load_recordings"));
  return all.find((r) => r.id === id);
}

test("a recording whose live text stopped half-way is transcribed again to its full text", async () => {
  const id = await recordingWith({
    transcription: "Hello",
    utterances: [{ speaker: 0, start: 0, end: 0.5, text: "Hello" }],
  });
  const { page, problems } = await openMainPage(browser, core);
  await page.locator(".rec-row").filter({ hasText: "Recuperada" }).first().click();
  const view = page.getByRole("article");
  // The partial live text is shown as rows; Transcribe is still offered.
  await view.getByRole("list", { name: "Transcript" }).getByText("Hello", { exact: true }).waitFor();
  await view.getByRole("button", { name: "Transcribe again" }).click();
  await toastShown(page, "Transcription completed");
  // The whole file's text replaces the live rows.
  const text = view.getByRole("textbox", { name: "Transcript" });
  await text.waitFor();
  assert.equal(await text.inputValue(), FILE_TEXT);
  await screenshot(page, "own-services-transcribed-again");
  const row = await stored(id);
  assert.equal(row?.transcription, FILE_TEXT);
  assert.ok(!row?.utterances, JSON.stringify(row?.utterances));
  assert.deepEqual(problems, []);
  await page.close();
});

test("an OpenAI-compatible server given no key writes the summary", async () => {
  const id = await recordingWith({ transcription: "We agreed to ship on Friday after the review." });
  const { page, problems } = await openMainPage(browser, core, { keepSummaryOffers: true });
  await page.locator(".rec-row").filter({ hasText: "Recuperada" }).first().click();
  const dialog = page.getByRole("dialog", { name: "Meeting summary" });
  await dialog.getByRole("button", { name: "Generate summary" }).click();
  await toastShown(page, "Summary generated");
  const request = http.seen.filter((r) => r.path === "/v1/chat/completions").at(-1);
  assert.ok(request, "the server was asked");
  assert.equal(request.headers.authorization, undefined);
  assert.equal(JSON.parse(request.body).model, "local-model");
  const row = await stored(id);
  assert.equal(row?.meetingSummary?.content, SUMMARY);
  assert.equal(row?.meetingSummary?.provider, "openai-compat");
  assert.deepEqual(problems, []);
  await page.close();
});

test("the webhook receives the final text of a saved recording", async () => {
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: { ...config, recording: { ...(config.recording ?? {}), webhookEnabled: true, webhookUrl: `${http.base}/hook?token=t1` } },
  });
  const { page, problems } = await openMainPage(browser, core);
  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByRole("button", { name: "Start recording" }).click();
  await dock.getByText("Live transcription connected.").waitFor({ timeout: 60_000 });
  const transcript = page.getByRole("region", { name: "Live transcript" });
  // Saved once both phrases are final, so that the hook gets more than the first.
  await transcript.getByText("hello everyone thanks for joining", { exact: true }).waitFor();
  await transcript.getByText("let us review the budget", { exact: true }).waitFor();
  await dock.getByRole("button", { name: "Finish and save" }).click();
  await toastShown(page, "Recording saved");

  /** @type {{ body: string } | undefined} */
  let hook;
  for (let i = 0; i < 200 && !hook; i++) {
    hook = http.seen.find((r) => r.path === "/hook?token=t1");
    if (!hook) await page.waitForTimeout(100);
  }
  assert.ok(hook, "the webhook was called");
  const sent = JSON.parse(hook.body);
  assert.equal(sent.event, "recording.saved");
  assert.ok(sent.text.startsWith("Hello everyone, thanks for joining. Let us review the budget."), sent.text);
  const [saved] = /** @type {Array<Record<string, any>>} */ (await invokeFromTest(core, "load_recordings"));
  assert.equal(sent.recording.id, saved.id);
  assert.equal(sent.text, saved.transcription);
  assert.ok(sent.utterances.length >= 2);
  assert.equal(sent.utterances[0].text, "hello everyone thanks for joining");
  assert.equal(sent.utterances[1].text, "let us review the budget");
  assert.deepEqual(problems, []);
  await page.close();
});

test("the settings say where keys are kept and that plain http to the network is unencrypted, in both languages", async () => {
  for (const [locale, names] of /** @type {const} */ ([
    ["en", { settings: "Settings", section: "Zazaduzud", url: "Server URL", key: "API key (optional)", transcription: "Transcription", note: /^Plain http: requests, and the API key/, kept: /in a file only you can read/ }],
    ["es", { settings: "Ajustes", section: "Zazaduzud", url: "URL del servidor", key: "Clave de API (opcional)", transcription: "Transcripción", note: /^http sin cifrar: las peticiones, y la clave/, kept: /en un archivo que solo tú puedes leer/ }],
  ])) {
    const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
    await invokeFromTest(core, "save_config", { config: { ...config, appearance: { theme: "light", locale } } });
    const { page, problems } = await openMainPage(browser, core);
    for (const size of [null, { width: 1024, height: 700 }]) {
      if (size) await page.setViewportSize(size);
      await page.getByRole("button", { name: names.settings, exact: true }).first().click();
      const dialog = page.getByRole("dialog", { name: names.settings });
      await dialog.getByRole("button", { name: names.section, exact: true }).click();
      const url = dialog.getByLabel(names.url);
      await url.fill("http://192.168.1.20:8000/v1");
      await dialog.getByTestId("plain-http-note").filter({ hasText: names.note }).waitFor();
      await dialog.getByLabel(names.key).waitFor();
      await dialog.getByTestId("plain-http-note").scrollIntoViewIfNeeded();
      assert.deepEqual(await overflowFaults(page), [], `${locale} coach settings`);
      assert.deepEqual(await contrastFaults(page), [], `${locale} coach settings`);
      await screenshot(page, `own-services-server-${locale}${size ? "-small" : ""}`);
      // Loopback is this computer: no note.
      await url.fill("http://127.0.0.1:8000/v1");
      await dialog.getByTestId("plain-http-note").waitFor({ state: "detached" });
      await url.fill(`${http.base}/v1`);

      await dialog.getByRole("button", { name: names.transcription, exact: true }).click();
      await dialog.getByText(names.kept).waitFor();
      assert.deepEqual(await overflowFaults(page), [], `${locale} transcription settings`);
      assert.deepEqual(await contrastFaults(page), [], `${locale} transcription settings`);
      await screenshot(page, `own-services-deepgram-key-${locale}${size ? "-small" : ""}`);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", { config: { ...config, appearance: { theme: "auto", locale: "en" } } });
});
