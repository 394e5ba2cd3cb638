// A loopback stand-in for an Ollama server that plays the folder assistant's model. It
// answers /api/chat in Ollama's streamed form (one JSON object per line) and decides what
// to say from the request the way a model would: it reads the folder and recording lists
// out of the prompt it was given.
import { createServer } from "node:http";

/**
 * @param {string} text
 * @param {string} label
 * @returns {any}
 */
function jsonAfter(text, label) {
  const at = text.indexOf(label);
  if (at < 0) return null;
  const rest = text.slice(at + label.length);
  const end = rest.indexOf("\n\n");
  try {
    return JSON.parse(end < 0 ? rest : rest.slice(0, end));
  } catch {
    return null;
  }
}

/**
 * The model's answer to one request.
 * @param {string} system
 * @param {string} user
 */
function answer(system, user) {
  if (system.startsWith("You file call recordings")) {
    // A new project under the existing "Clients".
    const folders = /** @type {Array<{ id: string, path: string }>} */ (jsonAfter(user, "Folders: ") ?? []);
    const clients = folders.find((f) => f.path === "Clients");
    return `Sure. {"newFolder":"Budget","parentId":${JSON.stringify(clients?.id ?? null)}}`;
  }
  if (system.startsWith("You organise")) {
    const results = [...user.matchAll(/\nTool result: (.*)/g)].map((m) => JSON.parse(m[1]));
    if (results.length === 0) return '{"tool":"create_folder","name":"Acme","parentId":null}';
    if (results.length === 1) {
      const recordings = /** @type {Array<{ id: string, title: string }>} */ (jsonAfter(user, "Recordings: ") ?? []);
      const ids = recordings.filter((r) => r.title.includes("Acme")).map((r) => r.id);
      return JSON.stringify({ tool: "move_recordings", ids, folderId: results[0].created.id });
    }
    return `Moved ${results[1].moved} Acme recording into the new project Acme.`;
  }
  return "Hello from the folder model.";
}

/**
 * Ollama's stream for `text`, in a few pieces, then its closing object.
 * @param {string} model
 * @param {string} text
 */
function ndjson(model, text) {
  const pieces = text.match(/.{1,7}/gsu) ?? [];
  /** @type {(content: string, done: boolean) => string} */
  const line = (content, done) =>
    JSON.stringify({
      model,
      created_at: new Date().toISOString(),
      message: { role: "assistant", content },
      done,
      ...(done ? { done_reason: "stop", total_duration: 1000, eval_count: pieces.length } : {}),
    }) + "\n";
  return [...pieces.map((p) => line(p, false)), line("", true)];
}

export async function startFolderModel() {
  /** @type {Array<{ system: string, user: string, body: any }>} */
  const seen = [];
  const server = createServer((req, res) => {
    /** @type {Buffer[]} */
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      if (req.method !== "POST" || req.url !== "/api/chat") {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: "not found" }));
        return;
      }
      /** @type {{ model: string, messages: Array<{ role: string, content: string }> }} */
      const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      const system = body.messages.find((m) => m.role === "system")?.content ?? "";
      const user = body.messages.filter((m) => m.role === "user").at(-1)?.content ?? "";
      seen.push({ system, user, body });
      res.writeHead(200, { "Content-Type": "application/x-ndjson" });
      for (const line of ndjson(body.model, answer(system, user))) {
        res.write(line);
        await new Promise((r) => setTimeout(r, 2));
      }
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(undefined)));
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    base: `http://127.0.0.1:${port}`,
    seen,
    stop: () => new Promise((resolve) => server.close(() => resolve(undefined))),
  };
}
