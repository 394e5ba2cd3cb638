// Each provider double, checked once against that service's official client library: the
// library streams a reply from the double, and our own client reads the same text from it.
// So the doubles the core's tests rely on speak the services' real wire formats.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { GoogleGenAI } from "@google/genai";
import { Mistral } from "@mistralai/mistralai";
import { Ollama } from "ollama";
import { providerDoublePath, startProviderDouble } from "./support/providerDouble.mjs";
import { useSession } from "./support/session.mjs";

const run = promisify(execFile);
const EXPECTED = "Hola desde el doble: café ☕\n| a | b |\nfin.";

/** @type {Awaited<ReturnType<typeof startProviderDouble>>} */
let server;
let base = "";

useSession(async (session) => {
  server = session.keep(await startProviderDouble());
  base = server.base;
});

/**
 * The text our own client reads from the double for one service.
 * @param {string} kind
 */
async function ours(kind) {
  const { stdout } = await run(providerDoublePath(), ["read", kind, base]);
  return stdout;
}

/**
 * The text of a stream, one piece per chunk.
 * @param {AsyncIterable<any>} iterable
 * @param {(chunk: any) => string | null | undefined} pick
 */
async function collect(iterable, pick) {
  let text = "";
  for await (const chunk of iterable) text += pick(chunk) ?? "";
  return text;
}

const messages = /** @type {Array<{ role: "system" | "user", content: string }>} */ ([
  { role: "system", content: "You are terse." },
  { role: "user", content: "Say hello." },
]);

test("OpenAI chat completions", async () => {
  const client = new OpenAI({ apiKey: "test-key", baseURL: `${base}/v1`, maxRetries: 0 });
  const stream = await client.chat.completions.create({ model: "gpt-4o-mini", messages, stream: true });
  assert.equal(await collect(stream, (c) => c.choices[0]?.delta?.content), EXPECTED);
  assert.equal(await ours("openai"), EXPECTED);
});

test("DeepSeek chat completions (an OpenAI-shaped stream at its own path)", async () => {
  const client = new OpenAI({ apiKey: "test-key", baseURL: base, maxRetries: 0 });
  const stream = await client.chat.completions.create({ model: "deepseek-flash", messages, stream: true });
  assert.equal(await collect(stream, (c) => c.choices[0]?.delta?.content), EXPECTED);
  assert.equal(await ours("deepseek"), EXPECTED);
});

test("Mistral chat stream", async () => {
  const client = new Mistral({ apiKey: "test-key", serverURL: base });
  const stream = await client.chat.stream({ model: "mistral-small-latest", messages });
  assert.equal(await collect(stream, (e) => e.data.choices[0]?.delta?.content), EXPECTED);
  assert.equal(await ours("mistral"), EXPECTED);
});

test("Anthropic messages stream", async () => {
  const client = new Anthropic({ apiKey: "test-key", baseURL: base, maxRetries: 0 });
  const stream = await client.messages.create({
    model: "claude-haiku-4-5",
    max_tokens: 256,
    system: "You are terse.",
    messages: [{ role: "user", content: "Say hello." }],
    stream: true,
  });
  assert.equal(
    await collect(stream, (e) => (e.type === "content_block_delta" && e.delta.type === "text_delta" ? e.delta.text : "")),
    EXPECTED,
  );
  assert.equal(await ours("anthropic"), EXPECTED);
});

test("Gemini streamGenerateContent", async () => {
  const client = new GoogleGenAI({ apiKey: "test-key", httpOptions: { baseUrl: base } });
  const stream = await client.models.generateContentStream({
    model: "gemini-2.5-flash",
    contents: "Say hello.",
    config: { systemInstruction: "You are terse." },
  });
  assert.equal(await collect(stream, (c) => c.text), EXPECTED);
  assert.equal(await ours("gemini"), EXPECTED);
});

test("Ollama chat stream", async () => {
  const client = new Ollama({ host: base });
  const stream = await client.chat({ model: "qwen2.5:3b", messages, stream: true });
  assert.equal(await collect(stream, (c) => c.message.content), EXPECTED);
  assert.equal(await ours("ollama"), EXPECTED);
});
