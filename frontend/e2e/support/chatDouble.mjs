// An OpenAI-compatible chat service for the browser tests, served with `Session.serve`: it
// streams the answer it is given in small pieces, and hands each request's body to the test.

/**
 * @param {{ answer: () => string, onPrompt?: (body: string) => void }} options
 *   answer gives the text of each reply; onPrompt receives each request's JSON body
 * @returns {import("node:http").RequestListener}
 */
export function answerAsChatModel({ answer, onPrompt }) {
  return (req, res) => {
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
  };
}

/**
 * The Zazaduzud's provider settings (part of appConfig's "aiCoach" group) that send it to the double.
 * @param {{ base: string }} model the double's server
 */
export function coachProvider(model) {
  return {
    provider: "openai-compat",
    providerExplicit: true,
    providers: { "openai-compat": { url: `${model.base}/v1`, model: "double", apiKey: "test-key" } },
  };
}
