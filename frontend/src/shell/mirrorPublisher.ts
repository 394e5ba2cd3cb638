import type { RecordingMirror } from "../ipc";

/**
 * Sends recording states one after the other, so the core never stores an
 * older state after a newer one: a late "recording" would make it refuse to
 * release the capture. Each call resolves or rejects with its own send.
 */
export function serialPublisher(send: (state: RecordingMirror) => Promise<unknown>) {
  let tail: Promise<unknown> = Promise.resolve();
  return (state: RecordingMirror): Promise<unknown> => {
    const sent = tail.then(() => send(state));
    tail = sent.catch(() => {});
    return sent;
  };
}
