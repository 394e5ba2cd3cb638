// Test data made on the spot: WAV files, legacy recordings with chosen dates, settings and
// the search model a home starts with, and screenshots kept in the test output folder.
import { randomUUID } from "node:crypto";
import { copyFile, mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { builtBesideCore } from "./core.mjs";

export const OUTPUT_DIR = fileURLToPath(new URL("../../test-output/", import.meta.url));

/**
 * A 16-bit mono WAV: a tone whose loudness swells, so the waveform has a shape.
 * @param {number} seconds
 * @param {number} [rate]
 * @param {number} [frequency] of the tone, in Hz
 */
export function wavBytes(seconds, rate = 8000, frequency = 220) {
  const samples = Math.round(seconds * rate);
  const buffer = Buffer.alloc(44 + samples * 2);
  buffer.write("RIFF", 0);
  buffer.writeUInt32LE(36 + samples * 2, 4);
  buffer.write("WAVEfmt ", 8);
  buffer.writeUInt32LE(16, 16);
  buffer.writeUInt16LE(1, 20);
  buffer.writeUInt16LE(1, 22);
  buffer.writeUInt32LE(rate, 24);
  buffer.writeUInt32LE(rate * 2, 28);
  buffer.writeUInt16LE(2, 32);
  buffer.writeUInt16LE(16, 34);
  buffer.write("data", 36);
  buffer.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    const envelope = 0.2 + 0.7 * Math.abs(Math.sin((i / rate) * 0.7));
    buffer.writeInt16LE(Math.round(Math.sin((i / rate) * 2 * Math.PI * frequency) * envelope * 30000), 44 + i * 2);
  }
  return buffer;
}

/**
 * A date `days` before now at the given local hour, as the core stores dates.
 * @param {number} days
 * @param {number} [hour]
 */
export function daysAgo(days, hour = 10) {
  const now = new Date();
  const d = new Date(now);
  d.setDate(d.getDate() - days);
  d.setHours(hour, 15, 0, 0);
  // "Today" must not lie in the future, or it would sort above what was just recorded.
  if (d > now) {
    const startOfDay = new Date(now);
    startOfDay.setHours(0, 0, 0, 0);
    d.setTime(Math.max(startOfDay.getTime(), now.getTime() - 60_000));
  }
  return d.toISOString().replace("Z", "+00:00");
}

const TOPICS = ["Weekly sync", "Budget review", "Design critique", "Customer call", "Hiring panel", "Roadmap", "Retro", "1:1"];

/**
 * Writes recordings as an older version of the program left them (one JSON
 * file each), which the core imports when it opens its database.
 * @param {string} home
 * @param {Array<{ title: string, days: number, hour?: number, duration?: number, transcription?: string }>} list
 */
export async function writeLegacyRecordings(home, list) {
  const dir = join(home, "Parlova", "Recordings");
  await mkdir(dir, { recursive: true });
  for (const r of list) {
    const id = randomUUID();
    const record = {
      id,
      title: r.title,
      date: daysAgo(r.days, r.hour),
      duration: r.duration ?? 600,
      filePath: join(dir, `${id}.wav`),
      size: 1024,
      transcription: r.transcription ?? null,
      previewPeaks: Array.from({ length: 96 }, (_, i) => Math.abs(Math.sin(i / 5 + r.days)) * 0.9),
    };
    await writeFile(join(dir, `${id}.json`), JSON.stringify(record));
  }
}

/**
 * A library of `count` recordings spread over the last months.
 * @param {number} count
 */
export function manyRecordings(count) {
  return Array.from({ length: count }, (_, i) => ({
    title: `${TOPICS[i % TOPICS.length]} #${count - i}`,
    days: Math.floor(i / 3),
    hour: 9 + (i % 3) * 3,
    duration: 300 + ((i * 137) % 3600),
  }));
}

/**
 * Saves a screenshot as test-output/<name>.png.
 * @param {import("playwright-core").Page} page
 * @param {string} name
 */
export async function screenshot(page, name) {
  await mkdir(OUTPUT_DIR, { recursive: true });
  await page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`) });
}

/**
 * Writes the settings document a home starts with.
 * @param {string} home
 * @param {Record<string, unknown>} settings
 */
export async function writeSettings(home, settings) {
  await mkdir(join(home, "Parlova"), { recursive: true });
  await writeFile(join(home, "Parlova", "appConfig.json"), JSON.stringify(settings, null, 2));
}

/** Where the core keeps the search model, below the home. */
export const SEARCH_MODEL_DIR = join(
  "Parlova",
  "ModelCache",
  "parlova-onnx",
  "intfloat-multilingual-e5-small-614241f622f53c4eeff9890bdc4f31cfecc418b3",
);

/**
 * Puts the tiny search model the core's tests build in the home's model cache, so that
 * nothing is downloaded.
 * @param {string} home
 */
export async function placeTinySearchModel(home) {
  const tiny = builtBesideCore(join("tests", "tiny-e5"));
  const target = join(home, SEARCH_MODEL_DIR);
  await mkdir(target, { recursive: true });
  for (const file of ["model.onnx", "tokenizer.json", "sentencepiece.bpe.model"]) await copyFile(join(tiny, file), join(target, file));
}
