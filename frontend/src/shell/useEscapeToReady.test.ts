import { afterEach, describe, expect, it } from "vitest";
import { escapeIsFree } from "./useEscapeToReady";

afterEach(() => {
  document.body.innerHTML = "";
});

const press = (target: Element, over: Partial<KeyboardEvent> = {}) => ({ key: "Escape", defaultPrevented: false, target, ...over }) as KeyboardEvent;

describe("Esc back to the start screen", () => {
  it.each([
    ["nothing open", "<button id=t>x</button>", {}, true],
    ["another key", "<button id=t>x</button>", { key: "Enter" }, false],
    ["already handled", "<button id=t>x</button>", { defaultPrevented: true }, false],
    ["a dialog is open", "<button id=t>x</button><div role=dialog></div>", {}, false],
    ["a modal of another kind", "<button id=t>x</button><div aria-modal=true></div>", {}, false],
    ["a menu is open", "<button id=t aria-expanded=true>x</button>", {}, false],
    ["typed into a field", "<input id=t>", {}, false],
  ] as const)("%s", (_, html, over, free) => {
    document.body.innerHTML = html;
    expect(escapeIsFree(press(document.getElementById("t")!, over))).toBe(free);
  });
});
