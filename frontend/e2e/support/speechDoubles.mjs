// Loopback doubles of the two remote speech services, speaking their documented messages:
// the maker's cloud (/v1/stt/file, /v1/stt/preflight, /v1/stt/stream over WebSocket,
// /v1/credits, /v1/credits/packs) and Deepgram (/v1/listen over HTTP and WebSocket).
// The live sockets answer audio with scripted text: an interim result for every half second
// of audio received and a final one, with words of alternating speakers, every two seconds.
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

const BYTES_PER_SECOND = 48000 * 2; // linear16, 48 kHz, mono

/**
 * The scripted phrases, one per final result, in order, with their speakers.
 * @type {Array<[string, number]>}
 */
export const LIVE_PHRASES = [
  ["Hello everyone, thanks for joining.", 0],
  ["Let us review the budget.", 1],
  ["Sounds good to me.", 0],
  ["Next item is hiring.", 1],
];

export const FILE_ANSWER = {
  metadata: { request_id: "00000000-0000-4000-8000-000000000001", duration: 1.5, channels: 1, models: ["nova-3"] },
  results: {
    channels: [{ alternatives: [{ transcript: "hello there hi", confidence: 0.98, words: [] }] }],
    utterances: [
      { start: 0, end: 0.8, confidence: 0.97, channel: 0, transcript: "Hello there.", words: [], speaker: 0, id: "u1" },
      { start: 0.9, end: 1.5, confidence: 0.96, channel: 0, transcript: "Hi!", words: [], speaker: 1, id: "u2" },
    ],
  },
};

/**
 * @param {string} text
 * @param {number} speaker
 * @param {number} start
 */
const words = (text, speaker, start) =>
  text.split(" ").map((w, i) => ({
    word: w.toLowerCase().replace(/[^\p{L}\p{N}']/gu, ""),
    punctuated_word: w,
    start: start + i * 0.3,
    end: start + i * 0.3 + 0.25,
    confidence: 0.95,
    speaker,
    speaker_confidence: 0.9,
  }));

/**
 * @param {string} transcript
 * @param {boolean} isFinal
 * @param {number} speaker
 * @param {number} start
 */
function results(transcript, isFinal, speaker, start) {
  return {
    type: "Results",
    channel_index: [0, 1],
    duration: 2,
    start,
    is_final: isFinal,
    speech_final: isFinal,
    from_finalize: false,
    channel: { alternatives: [{ transcript, confidence: 0.95, words: isFinal ? words(transcript, speaker, start) : [] }] },
    metadata: { request_id: "00000000-0000-4000-8000-000000000002", model_uuid: "m", model_info: { name: "nova-3", version: "1", arch: "nova" } },
  };
}

/**
 * Reads the secret a live client presents: subprotocols "token", secret; or "Authorization: Token ...".
 * @param {import("node:http").IncomingMessage} req
 */
function presentedSecret(req) {
  const protocols = String(req.headers["sec-websocket-protocol"] ?? "")
    .split(",")
    .map((p) => p.trim());
  if (protocols[0] === "token" && protocols.length > 1) return protocols[1];
  const auth = String(req.headers.authorization ?? "");
  const m = /^(token|bearer)\s+(.+)$/i.exec(auth);
  return m ? m[2] : null;
}

/**
 * @typedef {{ method: string, path: string, query: URLSearchParams, headers: import("node:http").IncomingHttpHeaders, size: number }} SeenRequest
 * @typedef {{ query: URLSearchParams, audioBytes: number, texts: string[], closedWithCloseStream: boolean }} SeenSocket
 */

/**
 * @param {{ kind: "cloud" | "deepgram", secret: string, credits?: () => object }} options
 */
export async function startSpeechDouble(options) {
  const { kind, secret } = options;
  /** @type {{ http: SeenRequest[], sockets: SeenSocket[] }} */
  const seen = { http: [], sockets: [] };
  const server = createServer((req, res) => {
    /** @type {Buffer[]} */
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const url = new URL(String(req.url), "http://double");
      seen.http.push({ method: String(req.method), path: url.pathname, query: url.searchParams, headers: req.headers, size: body.length });
      /**
       * @param {number} status
       * @param {unknown} [value]
       */
      const json = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(value === undefined ? "" : JSON.stringify(value));
      };
      const auth = String(req.headers.authorization ?? "");
      if (kind === "deepgram") {
        if (req.method !== "POST" || url.pathname !== "/v1/listen") return json(404, { err_code: "NOT_FOUND" });
        if (auth.toLowerCase() !== `token ${secret}`.toLowerCase()) return json(401, { err_code: "INVALID_AUTH", err_msg: "Invalid credentials." });
        if (body.length === 0) return json(400, { err_code: "Bad Request", err_msg: "empty audio" });
        return json(200, FILE_ANSWER);
      }
      if (auth !== `Bearer ${secret}`) return json(401, { error: "unauthorized" });
      switch (url.pathname) {
        case "/v1/stt/file":
          if (req.method !== "POST" || body.toString("ascii", 0, 4) !== "RIFF") return json(415, { error: "wav only" });
          return json(200, FILE_ANSWER);
        case "/v1/stt/preflight":
          res.writeHead(204);
          return res.end();
        case "/v1/credits":
          return json(
            200,
            options.credits?.() ?? {
              balance_mc: 250000,
              balance_credits: 250,
              rates_mc_per_sec: { live: 14, live_multi: 16, file: 6, file_multi: 8 },
              estimate: { live_seconds: 17857, file_seconds: 41666 },
              cloud_paused: false,
            },
          );
        case "/v1/credits/packs":
          return json(200, {
            packs: [{ id: "p100", credits: 100, price_eur: 9.5, live_seconds: 7142, checkout_url: "https://pay.example/p100" }],
          });
        default:
          return json(404, { error: "not_found" });
      }
    });
  });

  const livePath = kind === "cloud" ? "/v1/stt/stream" : "/v1/listen";
  const wss = new WebSocketServer({ noServer: true, handleProtocols: (protocols) => (protocols.has("token") ? "token" : false) });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(String(req.url), "http://double");
    if (url.pathname !== livePath || presentedSecret(req) !== secret) {
      socket.end("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => live(ws, url.searchParams));
  });

  /**
   * @param {import("ws").WebSocket} ws
   * @param {URLSearchParams} query
   */
  function live(ws, query) {
    /** @type {SeenSocket} */
    const record = { query, audioBytes: 0, texts: [], closedWithCloseStream: false };
    seen.sockets.push(record);
    let nextInterim = BYTES_PER_SECOND / 2;
    let nextFinal = 2 * BYTES_PER_SECOND;
    let phrase = 0;
    ws.on("message", (/** @type {Buffer} */ data, isBinary) => {
      if (!isBinary) {
        record.texts.push(String(data));
        /** @type {{ type?: unknown }} */
        let msg = {};
        try {
          msg = JSON.parse(String(data));
        } catch {
          // not a control message
        }
        if (msg.type === "CloseStream") {
          record.closedWithCloseStream = true;
          ws.send(JSON.stringify({ type: "Metadata", request_id: "r", duration: record.audioBytes / BYTES_PER_SECOND, channels: 1 }));
          ws.close(1000);
        }
        return;
      }
      record.audioBytes += data.length;
      while (record.audioBytes >= nextInterim && nextInterim < nextFinal) {
        const [text, speaker] = LIVE_PHRASES[phrase % LIVE_PHRASES.length];
        ws.send(JSON.stringify(results(text.split(" ").slice(0, 2).join(" "), false, speaker, (nextFinal / BYTES_PER_SECOND) - 2)));
        nextInterim += BYTES_PER_SECOND / 2;
      }
      if (record.audioBytes >= nextFinal) {
        const [text, speaker] = LIVE_PHRASES[phrase % LIVE_PHRASES.length];
        ws.send(JSON.stringify(results(text, true, speaker, nextFinal / BYTES_PER_SECOND - 2)));
        phrase++;
        nextInterim = nextFinal + BYTES_PER_SECOND / 2;
        nextFinal += 2 * BYTES_PER_SECOND;
      }
    });
  }

  await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(undefined)));
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  const http = `http://127.0.0.1:${port}`;
  const ws = `ws://127.0.0.1:${port}`;
  return {
    port,
    http,
    ws,
    /**
     * What the core is started with to reach this double (with the device token, which the
     * core reads from its environment; a Deepgram key goes into the settings instead).
     * @type {Record<string, string>}
     */
    coreEnv:
      kind === "cloud"
        ? { PARLOVA_API_BASE: http, PARLOVA_STREAM_BASE: ws, PARLOVA_DEVICE_TOKEN: secret }
        : { PARLOVA_DEEPGRAM_BASE: http },
    seen,
    /**
     * Ends every open live socket as the service would: with a close code (and reason), or,
     * without one, by cutting the connection with no closing handshake, as a lost network does.
     * @param {number} [code]
     * @param {string} [reason]
     */
    endLive(code, reason = "") {
      for (const client of wss.clients) {
        if (code === undefined) client.terminate();
        else client.close(code, reason);
      }
    },
    async stop() {
      for (const client of wss.clients) client.terminate();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
