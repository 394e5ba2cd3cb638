// Speed of live text on this computer: the page's local live loop fed in real time against
// the real core with the generated test model, while a file transcription runs beside it.
// Prints the lag between the end of the audio a text covers and the moment the text arrives,
// and how much of the audio was given up because decoding fell behind.
//
// Usage: node bench/localLive.bench.mjs [SECONDS] [FILE_MINUTES]
//   PARLOVA_BENCH_CORE  the core with the generated model (default ../build/bench/bench_local_live_core)
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { invokeFromTest, startCore } from "../e2e/support/core.mjs";
import { wavBytes } from "../e2e/support/fixtures.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const seconds = Number(process.argv[2] ?? 30);
const fileMinutes = Number(process.argv[3] ?? 2);
process.env.PARLOVA_BIN = process.env.PARLOVA_BENCH_CORE ?? join(root, "..", "build", "bench", "bench_local_live_core");

const core = await startCore({
  prepare: async (home) => {
    // Temporary chunk folders of this run stay in its own home, apart from other programs'.
    process.env.TMPDIR = join(home, "tmp");
    await mkdir(join(home, "tmp"), { recursive: true });
    const recordings = join(home, "Parlova", "Recordings");
    await mkdir(recordings, { recursive: true });
    await writeFile(join(recordings, "beside.wav"), wavBytes(fileMinutes * 60, 16000, 220));
  },
});

const vite = await createServer({ root, server: { middlewareMode: true, hmr: false }, appType: "custom", logLevel: "error" });
try {
  const { LocalLiveTranscriber } = await vite.ssrLoadModule("/src/transcription/localLive.ts");
  const status = await invokeFromTest(core, "local_stt_status");
  if (status.activeModel !== "base") throw new Error(`the generated model is not in use: ${JSON.stringify(status)}`);

  /** @param {Int16Array} samples @param {string} language */
  const transcribe = async (samples, language) => {
    const response = await fetch(`${core.origin}/ipc/local_stt_transcribe_pcm`, {
      method: "POST",
      headers: { "X-Parlova-Token": core.token, "Content-Type": "application/octet-stream", "x-language": language },
      body: new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(text);
    return JSON.parse(text);
  };

  const recordingsDir = join(core.home, "Parlova", "Recordings");
  const fileStarted = performance.now();
  let fileSeconds = NaN;
  const beside = invokeFromTest(core, "transcribe_audio_local", { filePath: join(recordingsDir, "beside.wav"), language: "en" }).then(
    () => (fileSeconds = (performance.now() - fileStarted) / 1000),
    (err) => console.error("file transcription failed:", err),
  );

  const lags = [];
  let windows = 0;
  let skipped = 0;
  let started = 0;
  const live = new LocalLiveTranscriber({
    language: "en",
    transcribe: (s, l) => {
      windows++;
      return transcribe(s, l);
    },
    // The generated model rarely says anything; each answered window still counts below.
    onText: ({ end }) => lags.push((performance.now() - started) / 1000 - end),
    onError: (err) => console.error("window failed:", err),
    onSkipped: ({ start, end }) => (skipped += end - start),
  });
  // Window answers, with or without text: the lag of each answer behind its audio.
  const answered = [];
  const innerTranscribe = live.opts.transcribe;
  live.opts.transcribe = async (s, l) => {
    const windowEnd = live.state.lastEnd / 16000;
    const result = await innerTranscribe(s, l);
    answered.push((performance.now() - started) / 1000 - windowEnd);
    return result;
  };

  const wav = wavBytes(seconds + 1, 48000, 300);
  started = performance.now();
  for (let i = 0; i < seconds * 10; i++) {
    const due = started + i * 100;
    const wait = due - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const offset = 44 + i * 9600;
    live.push(wav.buffer.slice(wav.byteOffset + offset, wav.byteOffset + offset + 9600));
  }
  await live.stop();
  const stopLag = (performance.now() - started) / 1000 - seconds;
  await beside;

  const stats = (list) => {
    if (list.length === 0) return "none";
    const s = [...list].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    return `mean ${(s.reduce((a, b) => a + b, 0) / s.length).toFixed(2)} s, p50 ${at(0.5).toFixed(2)} s, p95 ${at(0.95).toFixed(2)} s, max ${s.at(-1).toFixed(2)} s`;
  };
  console.log(`local live loop, ${seconds} s of audio in real time, a ${fileMinutes}-minute file transcribed beside it`);
  console.log(`  windows sent            ${windows}`);
  console.log(`  window answer lag       ${stats(answered)}   (window end to answer on the page)`);
  console.log(`  text lag                ${stats(lags)}   (${lags.length} texts; segment end to text on the page)`);
  console.log(`  audio given up          ${skipped.toFixed(1)} s of ${seconds} s (${((100 * skipped) / seconds).toFixed(1)}%)`);
  console.log(`  last text after stop    ${stopLag.toFixed(2)} s`);
  console.log(`  file beside it          ${Number.isNaN(fileSeconds) ? "still running" : `${fileSeconds.toFixed(1)} s for ${fileMinutes * 60} s of audio`}`);
} finally {
  await vite.close();
  await core.stop();
}
