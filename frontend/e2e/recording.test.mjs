import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFile, readdir } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { test } from "node:test";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { axeViolations } from "./support/axe.mjs";
import { screenshot, wavBytes } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

// The microphone is Chromium's fake device playing a tone this file writes; with
// PARLOVA_PULSE_TEST=1 (scripts/test-audio-server.sh) the core also captures a
// private PulseAudio sink into which the system-audio test plays another tone.
const MIC_HZ = 440;
const SYSTEM_HZ = 1200;
const SYSTEM_AUDIO = process.env.PARLOVA_PULSE_TEST === "1";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** What the system plays, mixed into a recording. @type {string} */
let systemSound;

useSession(async (session) => {
  systemSound = await session.toneFile(30, SYSTEM_HZ);
  ({ core, browser } = await session.open({}, { micFile: await session.toneFile(30, MIC_HZ) }));
});

async function openMain() {
  const { page, problems } = await openMainPage(browser, core);
  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  return { page, dock, problems, elapsed: dock.getByLabel("Recording time") };
}

/**
 * What `promise` gives, or a failure saying `what` did not happen within `ms`: a browser event
 * that never comes would otherwise hold the test until the runner gives up on it.
 * @template T
 * @param {Promise<T>} promise
 * @param {string} what
 * @returns {Promise<T>}
 */
async function within(promise, what, ms = 60_000) {
  /** @type {NodeJS.Timeout | undefined} */
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms / 1000} s`)), ms);
  });
  try {
    return /** @type {T} */ (await Promise.race([promise, late]));
  } finally {
    clearTimeout(timer);
  }
}

const recordingsDir = () => join(core.home, "Parlova", "Recordings");
const wavFiles = async () => (await readdir(recordingsDir()).catch(() => [])).filter((f) => f.endsWith(".wav")).sort();

/**
 * The samples of a 48 kHz mono 16-bit file the core wrote, after checking its header.
 * @param {string} path
 */
async function readRecording(path) {
  const bytes = await readFile(path);
  assert.equal(bytes.toString("ascii", 0, 4), "RIFF");
  assert.equal(bytes.readUInt32LE(24), 48000);
  assert.equal(bytes.readUInt16LE(22), 1);
  assert.equal(bytes.readUInt16LE(34), 16);
  const dataLength = bytes.readUInt32LE(40);
  assert.equal(dataLength, bytes.length - 44);
  return new Int16Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + 44 + dataLength));
}

/**
 * How strongly a frequency is present: the Goertzel power, normalised by the length.
 * @param {Int16Array} samples
 * @param {number} hz
 */
function power(samples, hz) {
  const k = (2 * Math.cos((2 * Math.PI * hz) / 48000));
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / samples.length;
}

/**
 * The longest stretch of exact digital silence and where it ends, in seconds.
 * @param {Int16Array} samples
 */
function longestSilence(samples) {
  let longest = 0;
  let end = 0;
  let run = 0;
  samples.forEach((x, i) => {
    run = x === 0 ? run + 1 : 0;
    if (run > longest) [longest, end] = [run, i + 1];
  });
  return { seconds: longest / 48000, endsAt: end / 48000 };
}

/**
 * The dock's recording time in seconds.
 * @param {import("playwright-core").Page} page
 */
async function elapsedSeconds(page) {
  return page.evaluate(() => {
    const text = document.querySelector('[data-testid="dock-elapsed"]')?.textContent ?? "";
    return text.split(":").reduce((total, part) => total * 60 + Number(part), 0);
  });
}

/**
 * Waits until the dock's recording time reaches `seconds`.
 * @param {import("playwright-core").Page} page
 * @param {number} seconds
 */
async function waitForElapsed(page, seconds) {
  await page.waitForFunction((wanted) => {
    const text = document.querySelector('[data-testid="dock-elapsed"]')?.textContent ?? "";
    return text !== "" && text.split(":").reduce((total, part) => total * 60 + Number(part), 0) >= wanted;
  }, seconds);
}

/**
 * Finishes the page's recording and checks that the page itself saved it, with every block:
 * at least `seconds` long and no longer than it ran, no gap of `gap` seconds or more, the
 * tone all through.
 * @param {Awaited<ReturnType<typeof openMain>>} main
 * @param {string[]} before the ids listed before the recording
 * @param {number} startedAt
 * @param {number} seconds
 * @param {number} [gap]
 */
async function finishSavedWhole(main, before, startedAt, seconds, gap = 1) {
  await main.dock.getByRole("button", { name: "Finish and save" }).click();
  await toastShown(main.page, "Recording saved");
  const wallSeconds = (Date.now() - startedAt) / 1000;
  const saved = /** @type {Array<{ id: string, title: string, duration: number, filePath: string }>} */ (
    await invokeFromTest(core, "load_recordings")
  ).filter((r) => !before.includes(r.id));
  assert.equal(saved.length, 1);
  assert.match(saved[0].title, /^grabacion-/);
  assert.ok(saved[0].duration >= seconds && saved[0].duration <= wallSeconds, `duration ${saved[0].duration} of ${wallSeconds} s`);
  const samples = await readRecording(saved[0].filePath);
  assert.ok(Math.abs(samples.length / 48000 - saved[0].duration) < 0.5, `${samples.length / 48000} s of audio for ${saved[0].duration} s`);
  const silence = longestSilence(samples.subarray(24000));
  assert.ok(silence.seconds < gap, `silence of ${silence.seconds} s ending ${silence.endsAt + 0.5} s in`);
  const middle = samples.subarray(48000, samples.length - 48000);
  assert.ok(power(middle, MIC_HZ) > 20 * power(middle, 700), "the tone runs through");
}

/** @param {string} event */
async function emitFromCore(event) {
  const response = await fetch(`${core.origin}/emit/${encodeURIComponent(event)}`, {
    method: "POST",
    headers: { "X-Parlova-Token": core.token, "Content-Type": "application/json" },
    body: "null",
  });
  assert.equal(response.status, 200);
}

test("ten seconds recorded around a two-second pause are saved without the pause, mirrored, and play back", async () => {
  const { page, dock, elapsed, problems } = await openMain();
  const widget = await browser.context.newPage();
  await widget.goto(`${core.origin}/?token=${core.token}&window=widget#/widget`);
  await widget.locator('[data-testid="widget"][data-listening="true"]').waitFor();
  const widgetStatus = widget.getByTestId("widget-status");
  const widgetTime = widget.getByTestId("widget-time");

  const startedAt = Date.now();
  await dock.getByRole("button", { name: "Start recording" }).click();
  await toastShown(page, "Recording started");
  await page.getByRole("heading", { name: "Recording in progress" }).waitFor();
  if (SYSTEM_AUDIO) {
    await dock.getByText("Microphone and system").waitFor();
  } else {
    // No sound server for the core: the microphone alone, and the reason.
    await dock.getByText("Microphone", { exact: true }).waitFor();
    await dock.getByRole("status").getByText(/^System audio not available: /).waitFor();
  }
  // The meter follows the tone.
  const meter = dock.getByRole("meter");
  await page.waitForFunction(() => Number(document.querySelector(".dock [role=meter]")?.getAttribute("aria-valuenow")) > 0);
  assert.match((await meter.getAttribute("aria-valuetext")) ?? "", /^\d+%$/);

  await elapsed.filter({ hasText: "0:05" }).waitFor();
  // The widget names only what is captured.
  await widgetStatus.filter({ hasText: SYSTEM_AUDIO ? "recording · mic + system" : "recording · mic" }).waitFor();
  assert.equal(await widgetStatus.textContent(), SYSTEM_AUDIO ? "recording · mic + system" : "recording · mic");
  await widgetTime.filter({ hasText: /^00:0[4-9]$/ }).waitFor();
  await screenshot(page, "recording-live");

  await dock.getByRole("button", { name: "Pause recording" }).click();
  await dock.getByText("Capture is paused.").waitFor();
  await page.getByText("paused", { exact: true }).waitFor();
  await widgetStatus.filter({ hasText: "paused" }).waitFor();
  const pausedAt = await elapsed.textContent();
  await page.waitForTimeout(2000);
  assert.equal(await elapsed.textContent(), pausedAt);
  await screenshot(page, "recording-paused");

  await dock.getByRole("button", { name: "Resume recording" }).click();
  await dock.getByText("Audio only · no live transcription.").waitFor();
  await elapsed.filter({ hasText: "0:10" }).waitFor();
  await dock.getByRole("button", { name: "Finish and save" }).click();
  await toastShown(page, "Recording saved");
  const wallSeconds = (Date.now() - startedAt) / 1000;
  await widgetStatus.filter({ hasText: "ready" }).waitFor();
  await dock.getByText("Ready to record").waitFor();

  const [recording] = /** @type {Array<{ id: string, title: string, duration: number, filePath: string }>} */ (
    await invokeFromTest(core, "load_recordings")
  );
  assert.match(recording.title, /^grabacion-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z$/);
  // A busy machine may take a while to click stop; the two paused seconds never count.
  assert.ok(recording.duration >= 10 && recording.duration <= wallSeconds - 2, `duration ${recording.duration} of ${wallSeconds} s`);
  const samples = await readRecording(recording.filePath);
  const seconds = samples.length / 48000;
  assert.ok(Math.abs(seconds - recording.duration) < 0.5, `${seconds} s of audio for ${recording.duration} s`);
  // The paused seconds are not in the file: it holds as much audio as the recording's duration,
  // which left them out. (A starved audio thread may still deliver a moment of silence after
  // the resume, so silence as such proves nothing either way.)
  const silence = longestSilence(samples.subarray(24000));
  assert.ok(silence.seconds < 2, `silence of ${silence.seconds} s ending ${silence.endsAt + 0.5} s in, pause at ${pausedAt}`);
  const middle = samples.subarray(48000, samples.length - 48000);
  const tone = power(middle, MIC_HZ);
  for (const other of [250, 700, 1000]) assert.ok(tone > 20 * power(middle, other), `${MIC_HZ} Hz against ${other} Hz`);

  // In the library, open, and playing.
  const view = page.getByRole("article", { name: recording.title });
  await view.waitFor();
  await page.locator(".rec-row").filter({ hasText: recording.title }).waitFor();
  await page.waitForFunction(
    (length) => {
      const el = document.querySelector("article audio");
      return el instanceof HTMLAudioElement && el.readyState >= 1 && Math.abs(el.duration - length) < 0.05;
    },
    seconds,
  );
  await view.getByRole("button", { name: "Play/Pause" }).click();
  await page.waitForFunction(() => {
    const el = document.querySelector("article audio");
    return el instanceof HTMLAudioElement && el.currentTime > 0.3;
  });
  await screenshot(page, "recording-saved");

  assert.deepEqual(problems, []);
  await widget.close();
  await page.close();
});

test("a discarded recording leaves no file and no row", async () => {
  const before = await wavFiles();
  const rows = /** @type {unknown[]} */ (await invokeFromTest(core, "load_recordings")).length;
  const { page, dock, elapsed, problems } = await openMain();

  await dock.getByRole("button", { name: "Start recording" }).click();
  await elapsed.filter({ hasText: "0:02" }).waitFor();
  assert.equal((await wavFiles()).length, before.length + 1);

  await page.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Discard" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Discard recording" });
  await confirm.getByText("The audio and transcript of this session will be lost. This cannot be undone.").waitFor();
  await confirm.getByRole("button", { name: "Discard" }).click();
  await toastShown(page, "Recording cancelled");
  await dock.getByText("Ready to record").waitFor();

  assert.deepEqual(await wavFiles(), before);
  assert.equal(/** @type {unknown[]} */ (await invokeFromTest(core, "load_recordings")).length, rows);
  assert.equal(await page.getByRole("heading", { name: "Ready to listen." }).count(), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the shortcut's and the tray's toggle starts and stops a recording", async () => {
  const rows = /** @type {unknown[]} */ (await invokeFromTest(core, "load_recordings")).length;
  const { page, dock, elapsed } = await openMain();
  // The user has used the window before, as a desktop user would have.
  await page.getByRole("heading", { name: "Ready to listen." }).click();

  await emitFromCore("global-record-toggle");
  await elapsed.filter({ hasText: "0:02" }).waitFor();

  // A stored recording opened meanwhile: the live bar leads back.
  await page.locator(".rec-row .row-main").first().click();
  const bar = page.getByRole("region", { name: "Active recording" });
  await bar.getByText(/^Recording · \d\d:\d\d · Active wiki: No wiki$/).waitFor();
  assert.equal(await page.getByRole("heading", { name: "Recording in progress" }).isVisible(), false);
  await bar.getByRole("button", { name: "Back to live" }).click();
  await page.getByRole("heading", { name: "Recording in progress" }).waitFor();
  assert.equal(await bar.count(), 0);

  await emitFromCore("global-record-toggle");
  await toastShown(page, "Recording saved");

  const list = /** @type {Array<{ filePath: string, duration: number }>} */ (await invokeFromTest(core, "load_recordings"));
  assert.equal(list.length, rows + 1);
  const samples = await readRecording(list[0].filePath);
  assert.ok(samples.length / 48000 > 1.5, `${samples.length} samples`);
  await dock.getByRole("button", { name: "Start recording" }).waitFor();
  await page.close();
});

test("the dock's shortcuts panel switches the bar's density and remembers it", async () => {
  const { page, dock } = await openMain();
  const shortcuts = dock.getByTitle("Shortcuts and appearance");
  await shortcuts.click();
  await dock.getByText("Start or finish").waitFor();
  await dock.getByRole("button", { name: "Use compact bar" }).click();
  assert.equal(await dock.getAttribute("data-density"), "compact");
  assert.equal(await page.evaluate(() => localStorage.getItem("parlova.footer.density")), "compact");
  await page.keyboard.press("Escape");
  assert.equal(await dock.getByText("Start or finish").isVisible(), false);

  await page.reload();
  await page.getByText("— v1.8.3 —").waitFor();
  assert.equal(await dock.getAttribute("data-density"), "compact");
  await shortcuts.click();
  await dock.getByRole("button", { name: "Use comfortable bar" }).click();
  assert.equal(await dock.getAttribute("data-density"), "comfortable");
  await dock.getByRole("button", { name: "Open command palette" }).click();
  await page.getByRole("dialog", { name: "Command palette" }).waitFor();
  await page.close();
});

test("system audio is mixed with the microphone", { skip: !SYSTEM_AUDIO && "needs PARLOVA_PULSE_TEST=1" }, async () => {
  const { page, dock, elapsed, problems } = await openMain();
  const player = spawn("paplay", [systemSound], { stdio: "ignore" });
  try {
    await dock.getByRole("button", { name: "Start recording" }).click();
    await dock.getByText("Microphone and system").waitFor();
    await dock.getByRole("meter", { name: "Combined audio level" }).waitFor();
    await page.getByText("mic · system").waitFor();
    await elapsed.filter({ hasText: "0:03" }).waitFor();
    await dock.getByRole("button", { name: "Pause recording" }).click();
    await page.waitForTimeout(1000);
    await dock.getByRole("button", { name: "Resume recording" }).click();
    await elapsed.filter({ hasText: "0:06" }).waitFor();
    await dock.getByRole("button", { name: "Finish and save" }).click();
    await toastShown(page, "Recording saved");
  } finally {
    player.kill();
  }
  const [recording] = /** @type {Array<{ filePath: string, duration: number }>} */ (await invokeFromTest(core, "load_recordings"));
  const samples = await readRecording(recording.filePath);
  const middle = samples.subarray(48000, samples.length - 24000);
  for (const hz of [MIC_HZ, SYSTEM_HZ]) {
    assert.ok(power(middle, hz) > 20 * power(middle, 800), `${hz} Hz is in the mix`);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("a page reloaded mid-recording keeps what it recorded, and a new recording starts at once", async () => {
  const before = /** @type {Array<{ id: string }>} */ (await invokeFromTest(core, "load_recordings")).map((r) => r.id);
  const { page, dock, elapsed, problems } = await openMain();

  await dock.getByRole("button", { name: "Start recording" }).click();
  await toastShown(page, "Recording started");
  await elapsed.filter({ hasText: "0:03" }).waitFor();
  await page.reload();

  // The audio already written is now a recording of the library.
  await toastShown(page, "The recording that was running when the page reloaded has been saved.");
  const recordings = /** @type {Array<{ id: string, title: string, duration: number, filePath: string }>} */ (
    await invokeFromTest(core, "load_recordings")
  );
  const saved = recordings.filter((r) => !before.includes(r.id));
  assert.equal(saved.length, 1);
  assert.match(saved[0].title, /^Recording \d{4}-\d\d-\d\d \d\d:\d\d$/);
  // Under load the audio thread may fall behind the clock: some of it, never more than ran.
  assert.ok(saved[0].duration > 0.3 && saved[0].duration < 6, `duration ${saved[0].duration}`);
  const samples = await readRecording(saved[0].filePath);
  assert.ok(Math.abs(samples.length / 48000 - saved[0].duration) < 0.01);
  await page.locator(".rec-row").filter({ hasText: saved[0].title }).first().waitFor();

  // Nothing is left holding the capture: the next recording starts and saves.
  await dock.getByRole("button", { name: "Start recording" }).click();
  await toastShown(page, "Recording started");
  await elapsed.filter({ hasText: "0:01" }).waitFor();
  await dock.getByRole("button", { name: "Finish and save" }).click();
  await toastShown(page, "Recording saved");
  const after = /** @type {Array<{ id: string }>} */ (await invokeFromTest(core, "load_recordings"));
  assert.equal(after.length, recordings.length + 1);

  assert.deepEqual(problems, []);
  await page.close();
});

test("a second main page opened from the first leaves its recording running, and it is saved whole", async () => {
  const before = /** @type {Array<{ id: string }>} */ (await invokeFromTest(core, "load_recordings")).map((r) => r.id);
  const first = await openMain();
  // A tab opened from a page shares its thread: a slow start there (a busy machine) holds
  // this page's audio blocks meanwhile. The second page starts four and a half seconds late.
  await browser.context.addInitScript(() => {
    if (window.name !== "parlova-e2e-slow-start") return;
    const until = Date.now() + 4500;
    while (Date.now() < until);
  });

  const startedAt = Date.now();
  await first.dock.getByRole("button", { name: "Start recording" }).click();
  await toastShown(first.page, "Recording started");
  await first.elapsed.filter({ hasText: "0:02" }).waitFor();

  const opened = first.page.waitForEvent("popup");
  await first.page.evaluate((address) => window.open(address, "parlova-e2e-slow-start"), core.url);
  const second = await opened;
  await second.getByText("— v1.8.3 —").waitFor();
  await second.getByRole("contentinfo", { name: "Recording controls" }).getByText("Ready to record").waitFor();
  await second.waitForTimeout(1500);
  const secondToasts = /** @type {string[]} */ (await second.evaluate(() => /** @type {any} */ (window).__parlovaToasts));
  assert.deepEqual(secondToasts, []);
  await second.close();

  // The first page records on as if nothing happened.
  await waitForElapsed(first.page, 10);
  assert.equal(await first.page.getByRole("heading", { name: "Recording in progress" }).isVisible(), true);
  assert.deepEqual((await invokeFromTest(core, "load_recordings")).filter((/** @type {{ id: string }} */ r) => !before.includes(r.id)), []);

  // Saved by the page that recorded it, with every block: the held seconds are in the file.
  await finishSavedWhole(first, before, startedAt, 10);

  assert.deepEqual(first.problems, []);
  await first.page.close();
});

test("a recording whose page lost its event stream is left alone by a page that loads meanwhile, and saved whole", async () => {
  const before = /** @type {Array<{ id: string }>} */ (await invokeFromTest(core, "load_recordings")).map((r) => r.id);
  const first = await openMain();
  const startedAt = Date.now();
  await first.dock.getByRole("button", { name: "Start recording" }).click();
  await toastShown(first.page, "Recording started");
  await first.elapsed.filter({ hasText: "0:02" }).waitFor();

  // The first page's stream comes back only when the test lets it.
  const cdp = await browser.context.newCDPSession(first.page);
  /** @type {(value: string) => void} */
  let reconnecting = () => {};
  const heldRequest = new Promise((resolve) => (reconnecting = resolve));
  cdp.on("Fetch.requestPaused", (event) => reconnecting(event.requestId));
  await cdp.send("Fetch.enable", { patterns: [{ urlPattern: "*/events?*", requestStage: "Request" }] });

  // The page stops reading for a moment while the core has much to send it: the core cuts
  // its stream for the backlog, and the page's reconnection is held. (The capture is paused
  // meanwhile, so no audio piles up in the stopped page.)
  await first.dock.getByRole("button", { name: "Pause recording" }).click();
  await first.dock.getByText("Capture is paused.").waitFor();
  await cdp.send("Debugger.enable");
  const paused = new Promise((resolve) => cdp.once("Debugger.paused", resolve));
  await cdp.send("Debugger.pause");
  await within(paused, "the page's script did not stop");
  const payload = JSON.stringify("x".repeat(1_000_000));
  await Promise.all(
    Array.from({ length: 20 }, () =>
      fetch(`${core.origin}/emit/probe%3Abacklog`, {
        method: "POST",
        headers: { "X-Parlova-Token": core.token, "Content-Type": "application/json" },
        body: payload,
      }),
    ),
  );
  await cdp.send("Debugger.resume");
  const requestId = await within(heldRequest, "the page did not reconnect its event stream after the core cut it");
  await first.dock.getByRole("button", { name: "Resume recording" }).click();
  await waitForElapsed(first.page, (await elapsedSeconds(first.page)) + 1);

  // A second page loads and saves what pages that went away left open.
  const second = await browser.context.newPage();
  const answered = second.waitForResponse((r) => r.url().endsWith("/ipc/finalize_open_sessions"));
  await second.goto(core.url);
  assert.deepEqual(await (await answered).json(), []);
  await second.getByRole("contentinfo", { name: "Recording controls" }).getByText("Ready to record").waitFor();
  await second.close();

  await cdp.send("Fetch.continueRequest", { requestId });
  await cdp.send("Fetch.disable");
  await cdp.detach();

  // The first page records on and saves its recording itself, every block of it.
  await waitForElapsed(first.page, (await elapsedSeconds(first.page)) + 2);
  assert.equal(await first.page.getByRole("heading", { name: "Recording in progress" }).isVisible(), true);
  // A starved audio thread may deliver a moment of silence after the resume, as above.
  await finishSavedWhole(first, before, startedAt, 5, 2);
  const toasts = /** @type {string[]} */ (await first.page.evaluate(() => /** @type {any} */ (window).__parlovaToasts));
  assert.deepEqual(toasts.filter((text) => /stopped|could not/i.test(text)), []);

  assert.deepEqual(first.problems, []);
  await first.page.close();
});

/**
 * Runs SQL on the core's database beside it (Python's own SQLite module), as a fault that
 * the core then meets.
 * @param {string} sql
 */
async function changeDatabase(sql) {
  const script = "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], timeout=10)\nc.executescript(sys.argv[2])\nc.close()";
  await promisify(execFile)("python3", ["-c", script, join(core.home, "Parlova", "parlova.db"), sql]);
}

test("a recording the full disk keeps out of the library is said to be safe, waits in the list, and is added with its name and project once there is room", async () => {
  const before = /** @type {Array<{ id: string }>} */ (await invokeFromTest(core, "load_recordings")).map((r) => r.id);
  const team = /** @type {{ id: string }} */ (await invokeFromTest(core, "folder_create", { name: "Team" }));
  const { page, dock, elapsed, problems } = await openMain();
  await page.getByLabel("Record into project").selectOption({ label: "Team" });
  await dock.getByRole("button", { name: "Start recording" }).click();
  await toastShown(page, "Recording started");
  await elapsed.filter({ hasText: "0:02" }).waitFor();

  // The database can take no more rows: SQLite's own words for a full disk.
  await changeDatabase(
    "CREATE TRIGGER disk_full BEFORE INSERT ON recordings BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;",
  );
  await dock.getByRole("button", { name: "Finish and save" }).click();
  await toastShown(
    page,
    "The disk is full, so the recording is not in your library yet. Its audio is safe: free some space and it will be added with its name and project.",
  );
  await screenshot(page, "recording-kept-no-space");
  const waiting = page.getByRole("status").filter({ hasText: "1 recording is waiting to be added to the library: the disk is full." });
  await waiting.waitFor();
  // Nothing holds the capture: another recording could start.
  await dock.getByText("Ready to record").waitFor();
  assert.equal(await dock.getByRole("button", { name: "Start recording" }).isEnabled(), true);
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, "recording-waiting-no-space");
  await page.setViewportSize({ width: 1024, height: 700 });
  await screenshot(page, "recording-waiting-no-space-1024");

  // The same in Spanish, still full.
  await invokeFromTest(core, "save_config", { config: { appearance: { locale: "es" } } });
  await page.reload();
  const esperando = page.getByRole("status").filter({ hasText: "1 grabación espera a añadirse a la biblioteca: el disco está lleno." });
  await esperando.waitFor();
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, "recording-waiting-no-space-es");

  // Room again: the retry, from the keyboard, adds it with the name and project it was stopped with.
  await changeDatabase("DROP TRIGGER disk_full;");
  await esperando.getByRole("button", { name: "Reintentar" }).focus();
  await page.keyboard.press("Enter");
  await esperando.waitFor({ state: "detached" });
  const added = /** @type {Array<{ id: string, title: string, folderId?: string, filePath: string, duration: number }>} */ (
    await invokeFromTest(core, "load_recordings")
  ).filter((r) => !before.includes(r.id));
  assert.equal(added.length, 1);
  assert.match(added[0].title, /^grabacion-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z$/);
  assert.equal(added[0].folderId, team.id);
  const samples = await readRecording(added[0].filePath);
  assert.ok(Math.abs(samples.length / 48000 - added[0].duration) < 0.5, `${samples.length / 48000} s of audio for ${added[0].duration} s`);
  await page.locator(".rec-row").filter({ hasText: added[0].title }).waitFor();

  await invokeFromTest(core, "save_config", { config: { appearance: { locale: "en" } } });
  assert.deepEqual(problems, []);
  await page.close();
});
