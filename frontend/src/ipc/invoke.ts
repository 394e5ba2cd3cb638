import { postToCore } from "./transport";

export interface InvokeOptions {
  /** Raw bytes sent instead of the JSON arguments (for commands that take audio). */
  body?: Uint8Array | ArrayBuffer;
  /** Extra request headers; only used together with `body`. */
  headers?: Record<string, string>;
}

/**
 * Calls a core command. Resolves with the command's JSON result; rejects with
 * the command's error value exactly as the core sent it (usually a string,
 * sometimes an object), because callers match on it.
 */
export async function invoke<T = unknown>(
  name: string,
  args?: Record<string, unknown>,
  options?: InvokeOptions,
): Promise<T> {
  let headers: Headers;
  let body: BodyInit;
  if (options?.body !== undefined) {
    headers = new Headers(options.headers);
    headers.set("Content-Type", "application/octet-stream");
    // The DOM typings refuse views that might sit on a SharedArrayBuffer; audio buffers never do.
    body = options.body as BodyInit;
  } else {
    headers = new Headers({ "Content-Type": "application/json" });
    body = JSON.stringify(args ?? {});
  }
  return (await postToCore(`/ipc/${encodeURIComponent(name)}`, `IPC call ${name}`, body, headers)) as T;
}
