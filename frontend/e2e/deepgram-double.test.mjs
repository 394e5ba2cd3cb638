import assert from "node:assert/strict";
import { test } from "node:test";
import { DeepgramClient } from "@deepgram/sdk";
import { useSession } from "./support/session.mjs";
import { FILE_ANSWER, LIVE_PHRASES, startSpeechDouble } from "./support/speechDoubles.mjs";

// The Deepgram double checked once against Deepgram's own JavaScript client: if the official
// client can talk to it and reads what our code reads, the double speaks the real wire.

const KEY = "dg-test-key";
/** @type {Awaited<ReturnType<typeof startSpeechDouble>>} */
let double;
/** @type {DeepgramClient} */
let client;

useSession(async (session) => {
  double = session.keep(await startSpeechDouble({ kind: "deepgram", secret: KEY }));
  client = new DeepgramClient({
    apiKey: KEY,
    environment: { base: double.http, production: double.ws, agent: double.ws, agentRest: double.http },
  });
});

test("the file client gets the transcript and the speaker utterances", async () => {
  const audio = Buffer.alloc(44 + 3200);
  audio.write("RIFF", 0);
  const response = await client.listen.v1.media.transcribeFile(audio, {
    model: "nova-3",
    language: "multi",
    diarize: true,
    utterances: true,
    punctuate: true,
    smart_format: true,
  });
  // The answer's shape differs between the client's versions: read it either way.
  const answer = /** @type {any} */ (response);
  const data = answer.results ? answer : answer.data;
  assert.equal(data.results.channels[0].alternatives[0].transcript, FILE_ANSWER.results.channels[0].alternatives[0].transcript);
  assert.deepEqual(
    data.results.utterances.map((/** @type {{ speaker: number, transcript: string }} */ u) => [u.speaker, u.transcript]),
    [
      [0, "Hello there."],
      [1, "Hi!"],
    ],
  );
  const request = double.seen.http.at(-1);
  assert.ok(request, "the double was asked");
  assert.equal(request.path, "/v1/listen");
  assert.equal(request.query.get("language"), "multi");
  assert.equal(request.query.get("diarize"), "true");
  assert.equal(request.size, audio.length);
});

test("the file client is refused with a wrong key, as the service refuses it", async () => {
  const other = new DeepgramClient({ apiKey: "wrong", environment: { base: double.http, production: double.ws, agent: double.ws, agentRest: double.http } });
  await assert.rejects(other.listen.v1.media.transcribeFile(Buffer.from("RIFF"), { model: "nova-3" }), (/** @type {any} */ err) => {
    assert.equal(err.statusCode ?? err.status, 401);
    return true;
  });
});

test("the live client streams audio and reads interim and final results with speakers", async () => {
  const connection = await client.listen.v1.connect({
    model: "nova-3",
    language: "en",
    encoding: "linear16",
    sample_rate: "48000",
    channels: "1",
    diarize: "true",
    interim_results: "true",
    smart_format: "true",
    punctuate: "true",
    reconnectAttempts: 0,
  });
  /** @type {any[]} */
  const messages = [];
  const closed = new Promise((resolve) => connection.on("close", resolve));
  connection.on("message", (m) => messages.push(m));
  connection.connect();
  await connection.waitForOpen();
  const block = Buffer.alloc(9600);
  for (let i = 0; i < 45; i++) connection.sendMedia(block); // 4.5 s of audio
  await new Promise((resolve) => setTimeout(resolve, 300));
  connection.sendCloseStream({ type: "CloseStream" });
  await closed;

  const results = messages.filter((m) => m.type === "Results");
  const finals = results.filter((m) => m.is_final === true);
  assert.ok(results.some((m) => m.is_final === false), "interim results arrive");
  assert.deepEqual(
    finals.map((m) => m.channel.alternatives[0].transcript),
    LIVE_PHRASES.slice(0, 2).map(([text]) => text),
  );
  assert.deepEqual(
    finals.map((m) => m.channel.alternatives[0].words[0].speaker),
    LIVE_PHRASES.slice(0, 2).map(([, speaker]) => speaker),
  );
  const socket = double.seen.sockets.at(-1);
  assert.ok(socket, "the double's live socket was opened");
  assert.equal(socket.audioBytes, 45 * 9600);
  assert.equal(socket.query.get("sample_rate"), "48000");
  assert.ok(socket.closedWithCloseStream);
});
