import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const core = vi.hoisted(() => ({ kept: [] as Array<{ kind: string; title: string; body: string }>, asked: 0 }));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
  listen: vi.fn(async () => () => {}),
  appApi: {
    takeKeptNotices: vi.fn(async () => {
      core.asked += 1;
      return core.kept.splice(0);
    }),
  },
}));

import { setLocale } from "../i18n/i18n";
import { useKeptNotices } from "./useKeptNotices";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let shown: Array<[string, string | undefined, number | undefined]>;
let visibility: DocumentVisibilityState;
beforeEach(() => {
  core.kept.length = 0;
  core.asked = 0;
  shown = [];
  visibility = "hidden";
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setLocale("en");
});

async function mount() {
  const page = {
    get visibilityState() {
      return visibility;
    },
  };
  function Page() {
    useKeptNotices((message, type, duration) => shown.push([message, type, duration]), page);
    return null;
  }
  await act(async () => root.render(<Page />));
}

async function seen() {
  visibility = "visible";
  await act(async () => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

describe("notices no desktop notification could show", () => {
  it.each([
    ["en", "Parlova is still recording: the window was minimised so that the recording goes on"],
    ["es", "Parlova sigue grabando: la ventana se ha minimizado para que la grabación siga"],
  ] as const)("are said when the page is next seen, the core's own in the page's language (%s)", async (locale, words) => {
    setLocale(locale);
    core.kept.push(
      { kind: "recording-goes-on", title: "Parlova is still recording", body: "The window was minimised." },
      { kind: "", title: "Parlova is not recording", body: "The microphone did not answer." },
    );
    await mount();
    expect(shown).toEqual([]);
    await seen();
    expect(shown).toHaveLength(2);
    expect(shown[0]![0]).toContain(words);
    expect(shown[1]![0]).toBe("Parlova is not recording: The microphone did not answer.");
    // Kept until closed, and said once.
    expect(shown.map((s) => s[2])).toEqual([0, 0]);
    await seen();
    expect(shown).toHaveLength(2);
  });
});
