import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { daysAgo, screenshot, wavBytes } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";
import { FILE_ANSWER } from "./support/speechDoubles.mjs";

// A summary asked for a recording that has no text yet transcribes it first, against the real
// core and a loopback double of the maker's cloud whose file answers the test scripts: a
// refusal is told in words, and a transcription the cloud stops after its first part keeps
// the text of that part. The Zazaduzud's own use of the cloud keeps the balance shown in its
// settings, also when the settings never named the cloud.

const DEVICE_TOKEN = "device-token-summary";
/** What the cloud's first part of the file says, as the core writes it. */
const FIRST_PART = "[Speaker 0]\nHello there.\n\n[Speaker 1]\nHi!";
/** The core sends the cloud a file in parts of 40 minutes: this one has a second part. */
const LONG_SECONDS = 2401;

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof startCloud>>} */
let cloud;

/**
 * The maker's cloud as far as these tests use it: the file route answers each request with
 * the next scripted status (200 with the double's transcript when the script is used up), and
 * the balance is whatever the test set.
 * @param {import("./support/session.mjs").Session} session
 */
async function startCloud(session) {
  const state = { fileStatuses: /** @type {number[]} */ ([]), fileRequests: 0, balanceCredits: 250 };
  const { base } = await session.serve((req, res) => {
    let head = Buffer.alloc(0);
    req.on("data", (c) => {
      if (head.length < 4) head = Buffer.concat([head, c]).subarray(0, 4);
    });
    req.on("end", () => {
      /** @type {(status: number, value: unknown) => void} */
      const json = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.headers.authorization !== `Bearer ${DEVICE_TOKEN}`) return json(401, { error: "unauthorized" });
      const path = new URL(req.url ?? "/", "http://double").pathname;
      if (path === "/v1/stt/file" && req.method === "POST") {
        if (head.toString("ascii") !== "RIFF") return json(415, { error: "wav only" });
        const status = state.fileStatuses[state.fileRequests++] ?? 200;
        return status === 200 ? json(200, FILE_ANSWER) : json(status, { error: "refused" });
      }
      if (path === "/v1/credits") {
        const mc = state.balanceCredits * 1000;
        return json(200, {
          balance_mc: mc,
          balance_credits: state.balanceCredits,
          rates_mc_per_sec: { live: 14, live_multi: 16, file: 6, file_multi: 8 },
          estimate: { live_seconds: Math.floor(mc / 14), file_seconds: Math.floor(mc / 6) },
          cloud_paused: false,
        });
      }
      return json(404, { error: "not_found" });
    });
  });
  return { state, http: base };
}

/**
 * A silent 8-bit mono WAV at 8 kHz: small on disk for its length.
 * @param {number} seconds
 */
function silentWav(seconds) {
  const samples = seconds * 8000;
  const buffer = Buffer.alloc(44 + samples, 128);
  buffer.write("RIFF", 0);
  buffer.writeUInt32LE(36 + samples, 4);
  buffer.write("WAVEfmt ", 8);
  buffer.writeUInt32LE(16, 16);
  buffer.writeUInt16LE(1, 20);
  buffer.writeUInt16LE(1, 22);
  buffer.writeUInt32LE(8000, 24);
  buffer.writeUInt32LE(8000, 28);
  buffer.writeUInt16LE(1, 32);
  buffer.writeUInt16LE(8, 34);
  buffer.write("data", 36);
  buffer.writeUInt32LE(samples, 40);
  return buffer;
}

/** A summary as a model writes one: the forms the dialog draws, and some it shows as text. */
const WRITTEN_SUMMARY = [
  "## TL;DR",
  "- **Pro** stays at `12 €` per seat",
  "* Trials last 14 days",
  "",
  "### Next steps",
  "| Action | Owner |",
  "| --- | :---: |",
  "| Send the offer | Ana | today |",
  "",
  "##### Notes",
  "See [the deck](https://example.com) <b>soon</b>.",
].join("\n");

/**
 * Recordings, each with its audio file in the recordings folder.
 * @param {string} home
 * @param {Array<{ title: string, wav: Buffer, days: number, transcription?: string, summary?: string }>} list
 */
async function recordings(home, list) {
  const dir = join(home, "Parlova", "Recordings");
  await mkdir(dir, { recursive: true });
  for (const r of list) {
    const id = randomUUID();
    const filePath = join(dir, `${id}.wav`);
    await writeFile(filePath, r.wav);
    const record = {
      id,
      title: r.title,
      date: daysAgo(r.days),
      duration: 60,
      filePath,
      size: r.wav.length,
      transcription: r.transcription ?? null,
      ...(r.summary ? { meetingSummary: { content: r.summary, createdAt: "2026-12-17T09:30:00Z", provider: "parlova-cloud", model: "claude-haiku-5-5" } } : {}),
    };
    await writeFile(join(dir, `${id}.json`), JSON.stringify(record));
  }
}

useSession(async (session) => {
  cloud = await startCloud(session);
  ({ core, browser } = await session.open({
    prepare: (home) =>
      recordings(home, [
        { title: "Pricing call", wav: wavBytes(2), days: 0 },
        { title: "Quarterly review", wav: silentWav(LONG_SECONDS), days: 1 },
        { title: "Design sync", wav: wavBytes(1), days: 2, transcription: "We looked at prices.", summary: WRITTEN_SUMMARY },
      ]),
    env: { PARLOVA_API_BASE: cloud.http, PARLOVA_DEVICE_TOKEN: DEVICE_TOKEN },
  }));
});

/** @param {import("playwright-core").Page} page */
const summaryDialog = (page) => page.getByRole("dialog", { name: "Meeting summary" });

/**
 * Opens a recording, whose summary is offered the first time, and asks for the summary
 * (through the playback view's Summary button once the offer was made).
 * @param {import("playwright-core").Page} page
 * @param {string} title
 */
async function askSummary(page, title) {
  const row = page.locator(".rec-row").filter({ hasText: title }).first();
  if ((await row.getAttribute("data-selected")) === null) await row.click();
  const dialog = summaryDialog(page);
  await page.getByRole("heading", { name: title }).first().waitFor();
  if ((await dialog.count()) === 0) await page.getByRole("button", { name: "Summary", exact: true }).first().click();
  await dialog.getByRole("button", { name: "Generate summary" }).click();
  return dialog;
}

/** @param {string} title */
async function storedTranscription(title) {
  const list = /** @type {Array<{ title: string, transcription?: string | null }>} */ (await invokeFromTest(core, "load_recordings"));
  return list.find((r) => r.title === title)?.transcription ?? null;
}

test("a cloud that refuses the transcription is told in words, never as its raw error", async () => {
  const { page, problems } = await openMainPage(browser, core, { keepSummaryOffers: true });
  for (const [status, words] of /** @type {const} */ ([
    [401, /^Transcription failed: Parlova Cloud could not verify this device\b/],
    [402, /^Transcription failed: You're out of cloud credits\.$/],
  ])) {
    cloud.state.fileStatuses = [status];
    cloud.state.fileRequests = 0;
    const dialog = await askSummary(page, "Pricing call");
    await dialog.getByText("Could not generate the summary").waitFor();
    const shown = (await dialog.locator(".summary-error").textContent()) ?? "";
    assert.match(shown, words);
    assert.doesNotMatch(shown, /[{}]|kind/);
    await toastShown(page, "Could not transcribe for the summary");
    if (status === 402) await screenshot(page, "summary-transcription-refused");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  }
  assert.equal(await storedTranscription("Pricing call"), null);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a cloud transcription stopped after its first part keeps that part's text and marks the credits spent", async () => {
  // The second part of the file is refused for want of credits, and the balance is then 0.
  cloud.state.fileStatuses = [200, 402];
  cloud.state.fileRequests = 0;
  const { page, problems } = await openMainPage(browser, core, { keepSummaryOffers: true });
  const dialog = await askSummary(page, "Quarterly review");
  cloud.state.balanceCredits = 0;
  await dialog.getByText("Could not generate the summary").waitFor({ timeout: 120_000 });
  assert.equal(
    await dialog.locator(".summary-error").textContent(),
    "Transcription failed: Transcription stopped part-way: You're out of cloud credits. The text received so far was saved.",
  );
  assert.equal(cloud.state.fileRequests, 2);
  assert.equal(await storedTranscription("Quarterly review"), FIRST_PART);
  await screenshot(page, "summary-transcription-partial");
  await assertAccessible(page, "the summary dialog after a transcription stopped part-way");
  await page.keyboard.press("Escape");

  // The kept text is the recording's transcript now, and the cloud's credits read as spent.
  await page.getByText("Hello there.").first().waitFor();
  await page.getByText("You're out of cloud credits. Live transcription has stopped, but your audio keeps recording.", { exact: false }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("a written summary draws its headings, lists and table, and shows any other Markdown as text", async () => {
  const { page, problems } = await openMainPage(browser, core, { keepSummaryOffers: true });
  await page.locator(".rec-row").filter({ hasText: "Design sync" }).first().click();
  const body = summaryDialog(page).locator(".summary-markdown");
  await body.waitFor();
  assert.deepEqual(await body.locator("h3, h4").allTextContents(), ["TL;DR", "Next steps"]);
  assert.deepEqual(await body.locator("li").allTextContents(), ["Pro stays at 12 € per seat", "Trials last 14 days"]);
  assert.deepEqual(await body.locator("tr").allTextContents(), ["ActionOwner", "Send the offerAna"]);
  await body.getByText("##### Notes See [the deck](https://example.com) <b>soon</b>.").waitFor();
  assert.equal(await body.locator("a, b, img, input").count(), 0);
  for (const size of [{ width: 1024, height: 700 }, { width: 1280, height: 800 }]) {
    await page.setViewportSize(size);
    await screenshot(page, `summary-markdown-${size.width}`);
  }
  await assertAccessible(page, "a written summary");
  assert.deepEqual(problems, []);
  await page.close();
});

test("the Zazaduzud's service falling back to the cloud keeps the balance current, shown in its settings", async () => {
  // Transcription on this computer and no Zazaduzud settings at all: only the Zazaduzud's
  // default service, the cloud, uses the credits. The balance read at start is 0.
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  const { aiCoach: _none, ...rest } = config;
  await invokeFromTest(core, "save_config", { config: { ...rest, transcription: { ...(rest.transcription ?? {}), provider: "local" } } });
  cloud.state.balanceCredits = 0;
  const { page, problems } = await openMainPage(browser, core);
  await page.locator(".rec-row").filter({ hasText: "Design sync" }).first().click();
  await page.getByRole("heading", { name: "Design sync" }).waitFor();

  // A title written again by the cloud reads the balance, which has risen since.
  cloud.state.balanceCredits = 250;
  await page.getByRole("button", { name: "Regenerate the title from the transcript" }).click();
  await page.getByRole("heading", { name: "Design sync" }).waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Zazaduzud" }).click();
  await settings.getByText("Cloud credits left: 250").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});
