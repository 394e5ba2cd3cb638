import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot, wavBytes } from "./support/fixtures.mjs";
import { LIVE_PHRASES, startSpeechDouble } from "./support/speechDoubles.mjs";
import { useSession, withSession } from "./support/session.mjs";

// Live text and file transcription end to end: Chromium's fake microphone feeds a recording,
// the page streams it to a loopback double of the maker's cloud or of Deepgram, and what the
// double answers becomes the live view's text and the saved recording's transcript.

const DEVICE_TOKEN = "device-token-e2e";
const DEEPGRAM_KEY = "dg-key-e2e";
const FILE_TEXT = "[Speaker 0]\nHello there.\n\n[Speaker 1]\nHi!";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof startSpeechDouble>>} */
let cloud;
/** @type {Awaited<ReturnType<typeof startSpeechDouble>>} */
let deepgram;

useSession(async (session) => {
  cloud = session.keep(await startSpeechDouble({ kind: "cloud", secret: DEVICE_TOKEN }));
  deepgram = session.keep(await startSpeechDouble({ kind: "deepgram", secret: DEEPGRAM_KEY }));
  ({ core, browser } = await session.open({ env: { ...cloud.coreEnv, ...deepgram.coreEnv } }, { micFile: await session.toneFile(30) }));
});

/** @param {Record<string, unknown>} transcription */
async function chooseTranscription(transcription) {
  const config = /** @type {Record<string, unknown>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", { config: { ...config, transcription: { ...(/** @type {object} */ (config.transcription ?? {})), ...transcription } } });
}

/**
 * Records until the double has answered two final results, saves, and checks what the live
 * view showed and what the recording stored.
 * @param {string} service
 */
async function recordWithLiveText(service) {
  const { page, problems } = await openMainPage(browser, core);
  /** @type {string[]} */
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByRole("button", { name: "Start recording" }).click();
  await page.getByRole("heading", { name: "Recording in progress" }).waitFor();
  await dock
    .getByText("Live transcription connected.")
    .waitFor({ timeout: 60_000 })
    .catch((err) => {
      throw new Error(`${err.message}\n--- page console ---\n${consoleLines.join("\n")}`);
    });

  // Speaker runs are drawn from the bare words; the stored transcript keeps the punctuation.
  const transcript = page.getByRole("region", { name: "Live transcript" });
  const [first, second] = LIVE_PHRASES.map(([text]) => text);
  await transcript.getByText("hello everyone thanks for joining", { exact: true }).waitFor({ timeout: 15_000 });
  await transcript.getByText("let us review the budget", { exact: true }).waitFor({ timeout: 15_000 });
  await screenshot(page, `transcription-live-${service}`);

  await dock.getByRole("button", { name: "Finish and save" }).click();
  await toastShown(page, "Recording saved");

  // The live text is stored just after the save.
  /** @type {{ id: string, filePath: string, transcription: string, utterances: Array<{ speaker: number, text: string }> }} */
  let recording;
  for (;;) {
    [recording] = /** @type {any[]} */ (await invokeFromTest(core, "load_recordings"));
    if (recording.utterances?.length && recording.transcription) break;
    await page.waitForTimeout(100);
  }
  assert.ok(recording.transcription.startsWith(`${first} ${second}`), recording.transcription);
  assert.deepEqual(
    recording.utterances.slice(0, 2).map((u) => u.speaker),
    [LIVE_PHRASES[0][1], LIVE_PHRASES[1][1]],
  );
  assert.equal(recording.utterances[0].text, "hello everyone thanks for joining");

  assert.deepEqual(problems, []);
  await page.close();
}

test("a recording with Parlova Cloud shows live text and speakers, and stores them", async () => {
  await chooseTranscription({ provider: "cloud" });
  await recordWithLiveText("cloud");
  const socket = cloud.seen.sockets.at(-1);
  assert.ok(socket, "the cloud's live socket was opened");
  assert.ok(socket.audioBytes >= 4 * 96000, `${socket.audioBytes} bytes of audio`);
  assert.equal(socket.query.get("sample_rate"), "48000");
  assert.equal(socket.query.get("encoding"), "linear16");
  assert.ok(socket.closedWithCloseStream, "the stream was closed with CloseStream");
  assert.ok(cloud.seen.http.some((r) => r.path === "/v1/stt/preflight"), "the stream was preflighted");
});

test("a recording with the user's Deepgram key shows live text and speakers, and stores them", async () => {
  await chooseTranscription({ provider: "own", apiKey: DEEPGRAM_KEY });
  await recordWithLiveText("deepgram");
  assert.ok(deepgram.seen.sockets.at(-1)?.closedWithCloseStream);
});

test("Transcribe sends a recording's file to each service and stores the text", async () => {
  for (const [provider, double, path] of /** @type {const} */ ([
    ["cloud", () => cloud, "/v1/stt/file"],
    ["own", () => deepgram, "/v1/listen"],
  ])) {
    await chooseTranscription({ provider, apiKey: DEEPGRAM_KEY });
    // A recording without text: a WAV file the library adopts.
    const id = randomUUID();
    await writeFile(join(core.home, "Parlova", "Recordings", `${id}.wav`), wavBytes(2, 16000, 300));
    await invokeFromTest(core, "load_recordings");
    const { page, problems } = await openMainPage(browser, core);
    await page.locator(`[data-recording-id="${id}"], .rec-row`).filter({ hasText: "Recuperada" }).first().click();
    const view = page.getByRole("article");
    await view.getByRole("button", { name: "Transcribe", exact: true }).click();
    await toastShown(page, "Transcription completed");
    const stored = /** @type {Array<{ id: string, transcription: string }>} */ (await invokeFromTest(core, "load_recordings")).find((r) => r.id === id);
    assert.equal(stored?.transcription, FILE_TEXT, provider);
    const upload = double().seen.http.filter((r) => r.path === path).at(-1);
    assert.equal(upload?.headers["content-type"], "audio/wav");
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test("the transcription settings show the cloud's balance and packs, and switch services", async () => {
  await chooseTranscription({ provider: "cloud" });
  const { page, problems } = await openMainPage(browser, core);
  await page.getByRole("button", { name: "250 credits" }).waitFor(); // the dock's pill
  await page.getByRole("button", { name: "Settings" }).first().click();
  const section = page.getByRole("region", { name: "Transcription" });
  await section.getByTestId("cloud-balance").filter({ hasText: "250 credits" }).waitFor();
  await section.getByRole("button", { name: "Buy credits" }).click();
  await section.getByRole("button", { name: "Buy 100 credits for €9.50" }).waitFor();
  await screenshot(page, "transcription-settings-cloud");

  await section.getByRole("radio", { name: "On this computer" }).check();
  await section.getByRole("region", { name: "Transcription on this computer" }).waitFor();
  await section.getByText("Base (multilingual)").waitFor();
  // The choice is saved with the rest of the settings.
  for (;;) {
    const saved = /** @type {{ transcription: { provider: string, apiKey?: string } }} */ (await invokeFromTest(core, "get_config"));
    if (saved.transcription.provider === "local") break;
    await page.waitForTimeout(100);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("live text on this computer starts with the generated model and the recording is saved", () =>
  withSession(async (session) => {
    // The core with the generated test model in place of the base model, built beside the program.
    const local = await session.startCore({ program: join("bench", "bench_local_live_core") });
    const config = /** @type {Record<string, unknown>} */ (await invokeFromTest(local, "get_config"));
    await invokeFromTest(local, "save_config", { config: { ...config, transcription: { provider: "local" } } });
    const status = /** @type {{ activeModel: string | null }} */ (await invokeFromTest(local, "local_stt_status"));
    assert.equal(status.activeModel, "base");

    const { page, problems } = await openMainPage(browser, local);
    const dock = page.getByRole("contentinfo", { name: "Recording controls" });
    await dock.getByRole("button", { name: "Start recording" }).click();
    await dock.getByText("Live transcription connected.").waitFor();
    // Past the first 5-second window of audio.
    await dock.getByLabel("Recording time").filter({ hasText: "0:06" }).waitFor({ timeout: 60_000 });
    // The live windows' text arrives: the generated model writes words whatever it hears,
    // committed once settled and at the latest when the recording stops, then stored.
    await dock.getByRole("button", { name: "Finish and save" }).click();
    await toastShown(page, "Recording saved");
    /** @type {{ duration: number, transcription: string }} */
    let recording = { duration: 0, transcription: "" };
    for (let i = 0; i < 300; i += 1) {
      [recording] = /** @type {Array<{ duration: number, transcription: string }>} */ (await invokeFromTest(local, "load_recordings"));
      if (recording?.transcription) break;
      await page.waitForTimeout(100);
    }
    assert.ok(recording.duration >= 5, `duration ${recording.duration}`);
    assert.notEqual(recording.transcription.trim(), "");
    // And the saved recording shows it.
    const firstWord = recording.transcription.trim().split(/\s+/)[0] ?? "";
    await page.getByRole("main").getByText(firstWord).first().waitFor({ timeout: 15_000 });
    assert.deepEqual(problems, []);
    await page.close();
  }));

test("a file transcribed on this computer names the speech model that did it, not the cloud's model", () =>
  withSession(async (session) => {
    // The core with the generated test model in place of the base model, built beside the program.
    const local = await session.startCore({ program: join("bench", "bench_local_live_core") });
    const config = /** @type {Record<string, unknown>} */ (await invokeFromTest(local, "get_config"));
    await invokeFromTest(local, "save_config", { config: { ...config, transcription: { provider: "local", selectedModel: "nova-3" } } });
    const id = randomUUID();
    await mkdir(join(local.home, "Parlova", "Recordings"), { recursive: true });
    await writeFile(join(local.home, "Parlova", "Recordings", `${id}.wav`), wavBytes(2, 16000, 300));
    await invokeFromTest(local, "load_recordings");

    const { page, problems } = await openMainPage(browser, local);
    await page.locator(`[data-recording-id="${id}"], .rec-row`).filter({ hasText: "Recuperada" }).first().click();
    const view = page.getByRole("article");
    await view.getByRole("button", { name: "Transcribe", exact: true }).click();
    await toastShown(page, "Transcription completed");
    await view.getByRole("button", { name: "Logs", exact: true }).click();
    const entries = view.getByRole("list", { name: "Transcription log" }).getByRole("listitem");
    await entries.nth(1).waitFor();
    const metas = await entries.locator(".log-meta").allTextContents();
    assert.equal(metas.length, 2);
    for (const meta of metas) assert.match(meta, / · offline · (request|complete) · whisper base$/);
    const details = await entries.locator(".log-details").allTextContents();
    assert.ok(details.some((d) => d.split("\n").includes("Model: whisper base")), details.join("\n---\n"));
    assert.doesNotMatch(await view.getByRole("list", { name: "Transcription log" }).innerText(), /nova/);
    assert.deepEqual(problems, []);
    await page.close();
  }));
