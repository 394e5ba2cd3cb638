import { describe, expect, it, vi } from "vitest";
import { serialPublisher } from "../shell/mirrorPublisher";
import { AudioWriteQueue } from "./writeQueue";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A core whose writes answer only when the test says so. */
function slowCore() {
  const pending: { block: number; resolve: () => void; reject: (err: unknown) => void }[] = [];
  const written: number[] = [];
  let inFlight = 0;
  let mostInFlight = 0;
  const write = vi.fn(
    (chunk: Uint8Array) =>
      new Promise<void>((resolve, reject) => {
        inFlight++;
        mostInFlight = Math.max(mostInFlight, inFlight);
        pending.push({
          block: chunk[0]!,
          resolve: () => {
            inFlight--;
            written.push(chunk[0]!);
            resolve();
          },
          reject: (err) => {
            inFlight--;
            reject(err);
          },
        });
      }),
  );
  const answerAll = async () => {
    while (pending.length > 0) {
      pending.shift()!.resolve();
      await settle();
    }
  };
  return { write, pending, written, answerAll, mostInFlight: () => mostInFlight };
}

const block = (n: number) => Uint8Array.of(n, 0);

describe("AudioWriteQueue", () => {
  it("writes blocks in order, one at a time", async () => {
    const core = slowCore();
    const queue = new AudioWriteQueue(core.write);
    for (let n = 1; n <= 5; n++) expect(queue.enqueue(block(n))).toBe(true);
    expect(queue.pendingCount).toBe(5);
    await core.answerAll();
    expect(core.written).toEqual([1, 2, 3, 4, 5]);
    expect(core.mostInFlight()).toBe(1);
    expect(queue.pendingCount).toBe(0);
  });

  it("fails on the 33rd pending block, still writes the 32 and drops what follows", async () => {
    const core = slowCore();
    const onFailure = vi.fn();
    const queue = new AudioWriteQueue(core.write, 32, onFailure);
    for (let n = 1; n <= 32; n++) expect(queue.enqueue(block(n))).toBe(true);
    expect(queue.enqueue(block(33))).toBe(false);
    expect(queue.enqueue(block(34))).toBe(false);
    expect(onFailure).toHaveBeenCalledExactlyOnceWith(new Error("Audio write queue overflow (capacity 32)"));
    expect(queue.error?.message).toBe("Audio write queue overflow (capacity 32)");

    const drained = queue.drain();
    await core.answerAll();
    await drained;
    expect(core.written).toEqual(Array.from({ length: 32 }, (_, i) => i + 1));
  });

  it("drops every queued block after a rejected write and tries no more", async () => {
    const core = slowCore();
    const onFailure = vi.fn();
    const queue = new AudioWriteQueue(core.write, 32, onFailure);
    for (let n = 1; n <= 4; n++) queue.enqueue(block(n));
    core.pending.shift()!.resolve();
    await settle();
    core.pending.shift()!.reject("Unknown session");
    await settle();
    expect(onFailure).toHaveBeenCalledExactlyOnceWith(new Error("Unknown session"));
    expect(queue.pendingCount).toBe(0);
    expect(queue.enqueue(block(5))).toBe(false);
    await queue.drain();
    expect(core.write).toHaveBeenCalledTimes(2);
    expect(core.written).toEqual([1]);
  });

  it("drains: waits for the write in flight and everything queued, then takes nothing", async () => {
    const core = slowCore();
    const queue = new AudioWriteQueue(core.write);
    queue.enqueue(block(1));
    queue.enqueue(block(2));
    let drained = false;
    const draining = queue.drain().then(() => {
      drained = true;
    });
    expect(queue.enqueue(block(3))).toBe(false);
    core.pending.shift()!.resolve();
    await settle();
    expect(drained).toBe(false);
    await core.answerAll();
    await draining;
    expect(core.written).toEqual([1, 2]);
    await expect(new AudioWriteQueue(core.write).drain()).resolves.toBeUndefined();
  });
});

describe("recording mirror publication", () => {
  it("reaches the core in the order it was asked for, whatever each send takes", async () => {
    const received: number[] = [];
    let releaseFirst = () => {};
    const send = vi.fn(async (state: { duration: number }) => {
      if (state.duration === 1) await new Promise<void>((resolve) => (releaseFirst = resolve));
      received.push(state.duration);
      if (state.duration === 2) throw "mirror poisoned";
    });
    const publish = serialPublisher(send);
    const first = publish({ isRecording: true, isPaused: false, duration: 1 });
    const failing = publish({ isRecording: true, isPaused: false, duration: 2 });
    const last = publish({ isRecording: false, isPaused: false, duration: 0 });
    await settle();
    expect(received).toEqual([]);
    releaseFirst();
    await expect(failing).rejects.toBe("mirror poisoned");
    await Promise.all([first, last]);
    expect(received).toEqual([1, 2, 0]);
  });
});
