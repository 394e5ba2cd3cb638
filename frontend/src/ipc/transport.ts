import { ipcSession } from "./session";

/**
 * POSTs to the core on the page's own origin and interprets its answer. Every
 * rejection is a plain value, never an Error: either the error value the core
 * sent (passed through untouched, callers match on it) or a descriptive string.
 */
export async function postToCore(
  path: string,
  what: string,
  body: BodyInit,
  headers: Headers,
): Promise<unknown> {
  const { token, window: label } = ipcSession();
  headers.set("X-Parlova-Token", token);
  headers.set("X-Parlova-Window", label);

  let response: Response;
  let text: string;
  try {
    response = await fetch(path, { method: "POST", headers, body });
    text = await response.text();
  } catch (err) {
    throw `${what} failed: the core could not be reached (${err instanceof Error ? err.message : String(err)})`;
  }

  const parsed = parseJson(text);
  if (response.ok) {
    if (text === "") return null;
    if (!parsed.ok) throw `${what} failed: the core answered with malformed JSON`;
    return parsed.value;
  }
  if (response.status === 401) {
    throw `${what} was refused: this page's session token is missing or no longer valid`;
  }
  if (parsed.ok) throw parsed.value;
  throw `${what} failed with HTTP ${response.status}${text ? `: ${text}` : ""}`;
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}
