// The page's console warnings and errors, and its unhandled failures, go to the core's log:
// the screens say a failure in the user's words and leave its technical text to the console,
// and "the details are in Parlova's log" must be true in the desktop window, whose console
// nobody sees, as in a browser tab. Lines are sent in batches, at most one call a second, and
// a page that floods its console keeps only a bounded queue; what it had to leave out is
// counted and said in the log.

export type ConsoleLevel = "error" | "warn";

export interface ConsoleLogEntry {
  level: ConsoleLevel;
  text: string;
}

export interface ConsoleToLogOptions {
  /** Hands a batch to the core; `leftOut` counts the lines dropped since the last batch. */
  send: (entries: ConsoleLogEntry[], leftOut: number) => Promise<unknown>;
  /** The console whose warn and error are followed (the page's by default). */
  target?: Pick<Console, "warn" | "error">;
  /** Where unhandled errors and rejections are heard (the page's window by default). */
  events?: Pick<Window, "addEventListener" | "removeEventListener">;
}

export const BATCH_INTERVAL_MS = 1000;
export const MOST_PER_BATCH = 50;
export const MOST_WAITING = 200;
export const MOST_TEXT = 2000;

/** One argument of a console call as text, bounded before it is joined with the others. */
function argText(value: unknown): string {
  let text: string;
  if (typeof value === "string") text = value;
  else if (value instanceof Error) text = value.stack && value.stack.includes(value.message) ? value.stack : `${value.name}: ${value.message}`;
  else if (typeof value === "object" && value !== null) {
    try {
      text = JSON.stringify(value) ?? String(value);
    } catch {
      text = String(value);
    }
  } else text = String(value);
  return text.length > MOST_TEXT ? text.slice(0, MOST_TEXT) : text;
}

export function consoleText(args: readonly unknown[]): string {
  const text = args.map(argText).join(" ");
  return text.length > MOST_TEXT ? `${text.slice(0, MOST_TEXT)}…` : text;
}

/** Starts following the console; returns the function that stops it. */
export function forwardConsoleToLog(options: ConsoleToLogOptions): () => void {
  const target = options.target ?? console;
  const events = options.events ?? window;
  const waiting: ConsoleLogEntry[] = [];
  let leftOut = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let sending = false;
  let stopped = false;

  const flush = () => {
    timer = null;
    if (stopped || waiting.length === 0) return;
    const batch = waiting.splice(0, MOST_PER_BATCH);
    const dropped = leftOut;
    leftOut = 0;
    sending = true;
    options
      .send(batch, dropped)
      // A core that cannot take them cannot log them either; nothing to say that would reach it.
      .catch(() => {})
      .finally(() => {
        sending = false;
        // The next batch waits its interval, so a flood costs at most one call a second.
        if (waiting.length > 0) schedule();
      });
  };
  const schedule = () => {
    if (timer === null && !sending && !stopped) timer = setTimeout(flush, BATCH_INTERVAL_MS);
  };
  const add = (level: ConsoleLevel, text: string) => {
    if (stopped) return;
    if (waiting.length >= MOST_WAITING) leftOut += 1;
    else waiting.push({ level, text });
    schedule();
  };

  const original = { warn: target.warn, error: target.error };
  target.warn = (...args: unknown[]) => {
    original.warn.apply(target, args);
    add("warn", consoleText(args));
  };
  target.error = (...args: unknown[]) => {
    original.error.apply(target, args);
    add("error", consoleText(args));
  };
  const onError = (e: Event) => {
    const ev = e as ErrorEvent;
    const where = ev.filename ? ` (${ev.filename}:${ev.lineno}:${ev.colno})` : "";
    add("error", consoleText([`Uncaught ${ev.error instanceof Error ? argText(ev.error) : ev.message}${where}`]));
  };
  const onRejection = (e: Event) => {
    add("error", consoleText(["Unhandled rejection:", (e as PromiseRejectionEvent).reason]));
  };
  events.addEventListener("error", onError);
  events.addEventListener("unhandledrejection", onRejection);

  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    target.warn = original.warn;
    target.error = original.error;
    events.removeEventListener("error", onError);
    events.removeEventListener("unhandledrejection", onRejection);
  };
}
