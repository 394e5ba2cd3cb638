// Waiting for a page to settle, instead of for a fixed time: every call it made to the core
// answered, every animation that ends ended, and what followed drawn.

/**
 * Counts the page's calls to the core in flight (the event stream, which never ends, aside).
 * @param {import("playwright-core").Page} page
 */
export function trackCalls(page) {
  let inflight = 0;
  /** @type {(() => void)[]} */
  const waiters = [];
  const ours = (/** @type {import("playwright-core").Request} */ r) => {
    const path = new URL(r.url()).pathname;
    return path.startsWith("/ipc/") || path.startsWith("/emit/");
  };
  const end = (/** @type {import("playwright-core").Request} */ r) => {
    if (!ours(r)) return;
    inflight -= 1;
    if (inflight === 0) for (const wake of waiters.splice(0)) wake();
  };
  page.on("request", (r) => {
    if (ours(r)) inflight += 1;
  });
  page.on("requestfinished", end);
  page.on("requestfailed", end);
  return {
    /** Resolves once no call is in flight and the page has drawn twice after its answers. */
    async settled() {
      for (;;) {
        if (inflight > 0) await new Promise((wake) => waiters.push(() => wake(null)));
        await page.evaluate(async () => {
          const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
          await Promise.all(ending.map((a) => a.finished.catch(() => null)));
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));
        });
        if (inflight === 0) return;
      }
    },
  };
}
