import { describe, expect, it } from "vitest";
import { createSaveQueue } from "./saveQueue";

describe("createSaveQueue", () => {
  it("writes the newest value last, one save at a time, skipping superseded ones", async () => {
    const started: number[] = [];
    const finish: Array<() => void> = [];
    let inFlight = 0;
    let maxInFlight = 0;
    const enqueue = createSaveQueue<number>(
      (v) => {
        started.push(v);
        inFlight += 1;
        maxInFlight = Math.max(maxInFlight, inFlight);
        return new Promise<void>((resolve) => finish.push(() => { inFlight -= 1; resolve(); }));
      },
      () => {},
    );
    enqueue(1);
    enqueue(2);
    enqueue(3);
    expect(started).toEqual([1]);
    finish.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toEqual([1, 3]);
    finish.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    enqueue(4);
    expect(started).toEqual([1, 3, 4]);
    expect(maxInFlight).toBe(1);
  });

  it("goes on after a failed save and reports it", async () => {
    const errors: unknown[] = [];
    const saved: string[] = [];
    const enqueue = createSaveQueue<string>(
      (v) => (v === "bad" ? Promise.reject("disk full") : (saved.push(v), Promise.resolve())),
      (e) => errors.push(e),
    );
    enqueue("bad");
    enqueue("good");
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(errors).toEqual(["disk full"]);
    expect(saved).toEqual(["good"]);
  });
});
