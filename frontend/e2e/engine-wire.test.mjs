// The fake engine speaks the engine's real wire: the official JavaScript client
// lists, pulls, generates, reads what is loaded and deletes against it, and
// reads the values the core reads.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Ollama } from "ollama";
import { startFakeEngine } from "./support/fakeEngine.mjs";
import { useSession } from "./support/session.mjs";

/** @type {Awaited<ReturnType<typeof startFakeEngine>>} */
let engine;
/** @type {Ollama} */
let client;

useSession(async (session) => {
  engine = session.keep(await startFakeEngine(await session.scratch()));
  client = new Ollama({ host: `http://127.0.0.1:${engine.port}` });
});

test("the official client drives the fake engine", async () => {
  assert.equal(typeof (await client.version()).version, "string");
  assert.deepEqual((await client.list()).models, []);

  const progress = [];
  for await (const line of await client.pull({ model: "qwen2.5:3b", stream: true })) progress.push(line);
  assert.equal(progress.at(-1)?.status, "success");
  const counted = progress.filter((p) => p.total !== undefined);
  assert.ok(counted.length >= 2);
  assert.ok(counted.every((p) => Number.isInteger(p.completed) && Number.isInteger(p.total)));
  assert.equal(counted.at(-1)?.completed, counted.at(-1)?.total);

  const { models } = await client.list();
  assert.equal(models.length, 1);
  assert.equal(models[0].name, "qwen2.5:3b");
  assert.ok(Number.isInteger(models[0].size) && models[0].size > 0);
  assert.ok(!Number.isNaN(new Date(models[0].modified_at).getTime()));

  let text = "";
  let done = false;
  for await (const part of await client.generate({ model: "qwen2.5:3b", prompt: "hi", stream: true, keep_alive: "30m" })) {
    text += part.response;
    done ||= part.done;
  }
  assert.ok(done);
  assert.ok(text.length > 0);
  const single = await client.generate({ model: "qwen2.5:3b", prompt: "ok", options: { num_predict: 1 } });
  assert.equal(single.done, true);

  const ps = await client.ps();
  assert.equal(ps.models[0].name, "qwen2.5:3b");
  assert.ok(ps.models[0].size_vram <= ps.models[0].size);

  await assert.rejects(client.generate({ model: "absent:1b", prompt: "x" }), /not found/);
  await client.delete({ model: "qwen2.5:3b" });
  assert.deepEqual((await client.list()).models, []);
  await assert.rejects(client.delete({ model: "qwen2.5:3b" }), /not found/);
});

test("an error line inside a pull stream reaches the client as an error", async () => {
  const pulling = async () => {
    for await (const _ of await client.pull({ model: "missing:1b", stream: true })) {
      // progress lines before the failure
    }
  };
  await assert.rejects(pulling, /file does not exist/);
});
