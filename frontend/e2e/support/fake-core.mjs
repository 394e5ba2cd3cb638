#!/usr/bin/env node
// A stand-in for the core's page server, IPC and event stream, for working on
// the front end without a built core: PARLOVA_BIN=e2e/support/fake-core.mjs.
// It knows only the handful of commands the pages use today.
import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const DIST = fileURLToPath(new URL("../../dist/", import.meta.url));
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "media-src 'self' blob:; connect-src 'self'; font-src 'self' data:; worker-src 'self' blob:; " +
  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

const portArg = process.argv.indexOf("--port");
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 0;
const token = randomBytes(16).toString("hex");

/** @type {Set<import("node:http").ServerResponse>} */
const subscribers = new Set();
/** @type {unknown} */
let recordingMirror = null;

/** @param {string} event @param {unknown} payload */
function broadcast(event, payload) {
  for (const res of subscribers) res.write(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`);
}

/** @type {Record<string, (args: any) => unknown>} */
const commands = {
  get_app_version: () => "1.8.3",
  get_recording_state: () => recordingMirror,
  broadcast_recording_state: ({ state }) => {
    recordingMirror = state;
    broadcast("recording:mirror", state);
    return null;
  },
};

/** @param {import("node:http").ServerResponse} res @param {number} status @param {unknown} value */
function answer(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

/** @param {import("node:http").IncomingMessage} req */
async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  const path = decodeURIComponent(url.pathname);

  if (req.method === "GET" && path === "/events") {
    if (url.searchParams.get("token") !== token) return answer(res, 401, "unauthorized");
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
    res.write(": connected\n\n");
    subscribers.add(res);
    req.on("close", () => subscribers.delete(res));
    return;
  }

  if (req.method === "POST" && (path.startsWith("/ipc/") || path.startsWith("/emit/"))) {
    if (req.headers["x-parlova-token"] !== token) return answer(res, 401, "unauthorized");
    const body = await readBody(req);
    if (path.startsWith("/emit/")) {
      broadcast(path.slice("/emit/".length), JSON.parse(body || "null"));
      return answer(res, 200, null);
    }
    const name = path.slice("/ipc/".length);
    if (name.startsWith("plugin:")) return answer(res, 403, `Command ${name} not allowed by ACL`);
    const command = commands[name];
    if (!command) return answer(res, 404, `Command ${name} not found`);
    return answer(res, 200, command(JSON.parse(body || "{}")));
  }

  if (req.method === "GET") {
    const file = normalize(path === "/" ? "/index.html" : path).replace(/^(\.\.[/\\])+/, "");
    try {
      const data = await readFile(join(DIST, file));
      res.writeHead(200, {
        "Content-Type": TYPES[/** @type {keyof typeof TYPES} */ (extname(file))] ?? "application/octet-stream",
        "Content-Security-Policy": CSP,
      });
      return res.end(data);
    } catch {
      res.writeHead(404);
      return res.end();
    }
  }
  res.writeHead(405);
  res.end();
});

server.listen(port, "127.0.0.1", () => {
  const { port: bound } = /** @type {import("node:net").AddressInfo} */ (server.address());
  console.log(`Parlova is ready at http://127.0.0.1:${bound}/?token=${token}`);
});

process.on("SIGTERM", () => {
  for (const res of subscribers) res.end();
  server.close(() => process.exit(0));
});
