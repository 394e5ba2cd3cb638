import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { BATCH_INTERVAL_MS, forwardConsoleToLog, MOST_PER_BATCH, MOST_TEXT, MOST_WAITING, type ConsoleLogEntry } from "./consoleToLog";

let sent: { entries: ConsoleLogEntry[]; leftOut: number }[];
let answer: () => Promise<unknown>;
let target: { warn: (...a: unknown[]) => void; error: (...a: unknown[]) => void; log: (...a: unknown[]) => void };
let shown: unknown[][];
let events: EventTarget;
let stop: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  shown = [];
  answer = async () => null;
  target = { warn: (...a) => shown.push(a), error: (...a) => shown.push(a), log: (...a) => shown.push(a) };
  events = new EventTarget();
  stop = forwardConsoleToLog({
    send: (entries, leftOut) => {
      sent.push({ entries, leftOut });
      return answer();
    },
    target,
    events,
  });
});
afterEach(() => {
  stop();
  vi.useRealTimers();
});

it("sends the warnings, errors and unhandled failures with their level, after they still show in the console", async () => {
  target.warn("[error]", "openai 500: {\"x\":1}", { code: 7 });
  target.error(new Error("boom"));
  target.log("not for the log");
  const failure = new Event("error") as ErrorEvent;
  Object.assign(failure, { message: "bad thing", filename: "app.js", lineno: 3, colno: 9 });
  events.dispatchEvent(failure);
  const rejection = new Event("unhandledrejection");
  Object.assign(rejection, { reason: "nope" });
  events.dispatchEvent(rejection);
  expect(shown).toHaveLength(3);
  expect(sent).toEqual([]);

  await vi.advanceTimersByTimeAsync(BATCH_INTERVAL_MS);
  expect(sent).toHaveLength(1);
  const [warn, error, uncaught, rejected] = sent[0]!.entries;
  expect(warn).toEqual({ level: "warn", text: '[error] openai 500: {"x":1} {"code":7}' });
  expect(error!.level).toBe("error");
  expect(error!.text).toContain("boom");
  expect(uncaught).toEqual({ level: "error", text: "Uncaught bad thing (app.js:3:9)" });
  expect(rejected).toEqual({ level: "error", text: "Unhandled rejection: nope" });
  expect(sent[0]!.entries).toHaveLength(4);
});

it("keeps a flood within bounds: one call at a time, a bounded batch and queue, long texts cut, the rest counted", async () => {
  let release!: () => void;
  answer = () => new Promise<void>((resolve) => (release = resolve));
  target.warn("x".repeat(MOST_TEXT * 3));
  for (let i = 0; i < MOST_WAITING + 30; i++) target.error(`line ${i}`);

  await vi.advanceTimersByTimeAsync(BATCH_INTERVAL_MS);
  expect(sent).toHaveLength(1);
  expect(sent[0]!.entries).toHaveLength(MOST_PER_BATCH);
  expect(sent[0]!.entries[0]!.text.length).toBeLessThanOrEqual(MOST_TEXT + 1);
  expect(sent[0]!.leftOut).toBe(31);

  // Nothing more goes while the core has not answered, however much more is said.
  target.warn("while waiting");
  await vi.advanceTimersByTimeAsync(BATCH_INTERVAL_MS * 5);
  expect(sent).toHaveLength(1);
  release();
  await vi.advanceTimersByTimeAsync(0);
  expect(sent).toHaveLength(1);
  await vi.advanceTimersByTimeAsync(BATCH_INTERVAL_MS);
  expect(sent).toHaveLength(2);
  expect(sent[1]!.entries[0]!.text).toBe(`line ${MOST_PER_BATCH - 1}`);
  expect(sent[1]!.leftOut).toBe(0);
});

it("gives the console back when stopped", async () => {
  const warn = target.warn;
  stop();
  expect(target.warn).not.toBe(warn);
  target.warn("after");
  await vi.advanceTimersByTimeAsync(BATCH_INTERVAL_MS);
  expect(sent).toEqual([]);
});
