import { ipcSession, pageIdentity } from "./session";
import { postToCore } from "./transport";

export interface IpcEvent<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (event: IpcEvent<T>) => void;
export type UnlistenFn = () => void;

interface Registration {
  handler: EventHandler<unknown>;
}

// One stream per page, shared by every listener: the core keeps one
// subscriber per connection, and EventSource reconnects on its own.
let source: EventSource | null = null;
let firstAttempt: Promise<void> = Promise.resolve();
const registrations = new Map<string, Set<Registration>>();

function sharedSource(): EventSource {
  if (source) return source;
  const { token, window: label } = ipcSession();
  // The load id lets the core tell whether this page is still there.
  const { loadId: load } = pageIdentity();
  const es = new EventSource(`/events?${new URLSearchParams({ token, window: label, load })}`);
  firstAttempt = new Promise((resolve) => {
    const settle = () => {
      es.removeEventListener("open", settle);
      es.removeEventListener("error", settle);
      resolve();
    };
    es.addEventListener("open", settle);
    es.addEventListener("error", settle);
  });
  source = es;
  return es;
}

function deliver(event: string, message: MessageEvent): void {
  let payload: unknown;
  try {
    payload = JSON.parse(message.data as string);
  } catch {
    console.warn(`[ipc] dropped "${event}" event with a payload that is not JSON`);
    return;
  }
  // Copy first: a handler may unlisten (itself or others) while we iterate.
  for (const { handler } of [...(registrations.get(event) ?? [])]) {
    try {
      handler({ event, payload });
    } catch (err) {
      console.error(`[ipc] "${event}" handler failed:`, err);
    }
  }
}

/**
 * Registers a handler for a core event. Resolves once the page's event stream
 * has made its first connection attempt, so events sent after that reach the
 * handler; resolves with the function that removes it.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const es = sharedSource();
  let set = registrations.get(event);
  if (!set) {
    set = new Set();
    registrations.set(event, set);
    es.addEventListener(event, (message) => deliver(event, message as MessageEvent));
  }
  const registration: Registration = { handler: handler as EventHandler<unknown> };
  set.add(registration);
  await firstAttempt;
  return () => {
    set.delete(registration);
  };
}

/**
 * Opens the page's event stream if no listener has yet: while it is open the
 * core knows the page is there (a recording of a page that is gone may be
 * saved by another).
 */
export function connectEvents(): void {
  sharedSource();
}

/** Sends an event through the core to every window, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await postToCore(
    `/emit/${encodeURIComponent(event)}`,
    `emit ${event}`,
    JSON.stringify(payload ?? null),
    new Headers({ "Content-Type": "application/json" }),
  );
}
