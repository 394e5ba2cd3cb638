// An OpenAI-compatible chat service on this machine for the browser tests: it streams the
// answer it is given in small pieces, and hands each request's body to the test.
import { createServer } from "node:http";

/**
 * @param {{ answer: () => string, onPrompt?: (body: string) => void }} options
 *   answer gives the text of each reply; onPrompt receives each request's JSON body
 * @returns {Promise<import("node:http").Server>} listening on 127.0.0.1, port chosen by the system
 */
export function startChatDouble({ answer, onPrompt }) {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        if (!req.url?.endsWith("/chat/completions")) {
          res.writeHead(404).end();
          return;
        }
        onPrompt?.(body);
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        for (const piece of answer().match(/.{1,12}/gs) ?? []) {
          res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: piece } }] })}\n\n`);
        }
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
        res.end("data: [DONE]\n\n");
      });
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

/**
 * The Zazaduzud's provider settings (part of appConfig's "aiCoach" group) that send it to the double.
 * @param {import("node:http").Server} server
 */
export function coachProvider(server) {
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    provider: "openai-compat",
    providerExplicit: true,
    providers: { "openai-compat": { url: `http://127.0.0.1:${port}/v1`, model: "double", apiKey: "test-key" } },
  };
}
