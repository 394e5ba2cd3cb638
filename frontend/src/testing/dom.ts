import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, vi } from "vitest";

// What the tests that draw screens share: a fresh root in the document for every test of the
// calling block, and an event stream that never delivers (jsdom has none), so that screens
// which follow core events take their state from their commands alone.

export interface TestRoot {
  host: HTMLDivElement;
  root: Root;
}

/** Registers a root made before and removed after each test of the calling block. */
export function rootForEachTest(): TestRoot {
  const at = {} as TestRoot;
  beforeEach(() => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    at.host = document.createElement("div");
    document.body.append(at.host);
    at.root = createRoot(at.host);
  });
  afterEach(() => {
    act(() => at.root.unmount());
    at.host.remove();
  });
  return at;
}

/** An EventSource that never opens nor delivers; removed again after the test (unstubGlobals). */
export function stubEventStream(): void {
  vi.stubGlobal(
    "EventSource",
    class {
      addEventListener() {}
      removeEventListener() {}
      close() {}
    },
  );
}

/** Lets pending promises and timers of zero settle inside act. */
export const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
