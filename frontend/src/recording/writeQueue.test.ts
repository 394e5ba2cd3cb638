import { describe, expect, it, vi } from "vitest";
import { serialPublisher } from "../shell/mirrorPublisher";
import { AudioWriteQueue, MAX_WRITE_BYTES, WriteBacklogFull } from "./writeQueue";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A core whose writes answer only when the test says so. */
function slowCore() {
  const pending: { block: number; resolve: () => void; reject: (err: unknown) => void }[] = [];
  /** The first byte of each block written (blocks are [n, 0]), in file order. */
  const written: number[] = [];
  /** Each write's length in bytes. */
  const writes: number[] = [];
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
            writes.push(chunk.byteLength);
            for (let i = 0; i < chunk.length; i += 2) written.push(chunk[i]!);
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
  return { write, pending, written, writes, answerAll, mostInFlight: () => mostInFlight };
}

const block = (n: number) => Uint8Array.of(n, 0);

describe("AudioWriteQueue", () => {
  it("writes blocks in order, one write at a time, joining those that waited", async () => {
    const core = slowCore();
    const queue = new AudioWriteQueue(core.write);
    for (let n = 1; n <= 5; n++) expect(queue.enqueue(block(n))).toBe(true);
    expect(queue.pendingBytes).toBe(10);
    await core.answerAll();
    expect(core.written).toEqual([1, 2, 3, 4, 5]);
    // The first went out alone; the four that came meanwhile went together.
    expect(core.writes).toEqual([2, 8]);
    expect(core.mostInFlight()).toBe(1);
    expect(queue.pendingBytes).toBe(0);
  });

  it.each([
    ["blocks that fill writes exactly", 6, [2, 2, 2, 2, 2, 2], [2, 6, 4]],
    ["blocks that do not divide a write", 6, [4, 4, 4], [4, 6, 2]],
    ["a block larger than a write", 4, [2, 10], [2, 4, 4, 2]],
  ])("keeps every write within its size: %s", async (_, writeBytes, sizes, expected) => {
    const core = slowCore();
    const queue = new AudioWriteQueue(core.write, { writeBytes });
    let n = 0;
    for (const size of sizes) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i += 2) bytes[i] = ++n;
      queue.enqueue(bytes);
    }
    await core.answerAll();
    expect(core.writes).toEqual(expected);
    expect(core.written).toEqual(Array.from({ length: n }, (_, i) => i + 1));
  });

  it("never sends the core more than the bridge takes in one write", () => {
    // The bridge's body limit is 8 MB, and a byte is up to four characters of JSON.
    expect(MAX_WRITE_BYTES * 4).toBeLessThanOrEqual(8 * 1024 * 1024);
    expect(MAX_WRITE_BYTES % 2).toBe(0);
  });

  it("fails once the backlog would pass its limit, still writes what it holds and drops what follows", async () => {
    const core = slowCore();
    const onFailure = vi.fn();
    const queue = new AudioWriteQueue(core.write, { backlogBytes: 64 }, onFailure);
    for (let n = 1; n <= 32; n++) expect(queue.enqueue(block(n))).toBe(true);
    expect(queue.enqueue(block(33))).toBe(false);
    expect(queue.enqueue(block(34))).toBe(false);
    expect(onFailure).toHaveBeenCalledOnce();
    expect(onFailure.mock.calls[0]![0]).toBeInstanceOf(WriteBacklogFull);
    expect(queue.error).toBeInstanceOf(WriteBacklogFull);

    const drained = queue.drain();
    await core.answerAll();
    await drained;
    expect(core.written).toEqual(Array.from({ length: 32 }, (_, i) => i + 1));
  });

  it("drops every queued block after a rejected write and tries no more", async () => {
    const core = slowCore();
    const onFailure = vi.fn();
    const queue = new AudioWriteQueue(core.write, {}, onFailure);
    for (let n = 1; n <= 4; n++) queue.enqueue(block(n));
    core.pending.shift()!.resolve();
    await settle();
    core.pending.shift()!.reject("Unknown session");
    await settle();
    expect(onFailure).toHaveBeenCalledExactlyOnceWith(new Error("Unknown session"));
    expect(queue.pendingBytes).toBe(0);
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
