import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setLocale } from "../../i18n/i18n";
import { invoke } from "../../ipc/invoke";
import { ShortcutsSection } from "./GeneralSections";

vi.mock("../../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLElement;
let unmount: () => void = () => {};

beforeEach(() => {
  setLocale("en");
  container = document.createElement("div");
  document.body.append(container);
});

afterEach(() => {
  unmount();
  container.remove();
});

/** Draws the section with the core answering `answer` (or refusing) and waits for it. */
async function draw(answer: unknown) {
  vi.mocked(invoke).mockImplementation((async (command: string) => {
    if (command !== "global_shortcuts_status") throw new Error(`unexpected command ${command}`);
    if (answer instanceof Error) throw answer;
    return answer;
  }) as typeof invoke);
  const root = createRoot(container);
  await act(async () => root.render(<ShortcutsSection />));
  unmount = () => act(() => root.unmount());
  const note = container.querySelector('[role="note"]')?.textContent ?? null;
  const rows = [...container.querySelectorAll(".set-row")].map((row) => [
    row.querySelector(".set-label")?.textContent,
    row.querySelector(".set-hint")?.textContent ?? null,
    row.querySelector(".set-row-control")?.textContent ?? null,
  ]);
  return { note, rows };
}

const noGlobal =
  "This desktop doesn't let Parlova have system-wide shortcuts, so Record / stop and Show / hide widget have no keys here. Use the buttons in the window instead.";
const notHere = "These keys don't work on this desktop right now.";

// Each row's control, as read: the key caps, after the mark of a shortcut that does nothing here.
const off = "Not active on this desktop";

it.each([
  ["none at all", { way: "none", unavailable: [] }, noGlobal, [null, null], off],
  ["X11 grabs, one taken", { way: "x11", unavailable: ["record"] }, null, [notHere, null], ""],
  ["the portal gave one", { way: "portal", unavailable: ["widget"] }, null, [null, notHere], ""],
  ["the portal gave both", { way: "portal", unavailable: [] }, null, [null, null], ""],
  ["still asking the desktop", { way: "pending", unavailable: [] }, null, [null, null], ""],
  ["the core could not say", new Error("no core"), null, [null, null], ""],
])("%s", async (_name, answer, note, [recordHint, widgetHint], mark) => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const drawn = await draw(answer);
  expect(drawn.note).toBe(note);
  expect(drawn.rows).toEqual([
    ["Record / stop", recordHint, `${mark}CtrlShiftR`],
    ["Show / hide widget", widgetHint, `${mark}CtrlShiftW`],
    ["Command palette", null, "CtrlK"],
    ["Close modal", null, "Esc"],
  ]);
});

it("says so in Spanish", async () => {
  setLocale("es");
  const drawn = await draw({ way: "none", unavailable: [] });
  expect(drawn.note).toBe(
    "Este escritorio no permite a Parlova tener atajos globales, así que Grabar / parar y Mostrar / ocultar widget no tienen teclas aquí. Usa los botones de la ventana.",
  );
  expect(drawn.rows.map((row) => row[2])).toEqual([
    "No activo en este escritorioCtrlShiftR",
    "No activo en este escritorioCtrlShiftW",
    "CtrlK",
    "Esc",
  ]);
  unmount();
  const x11 = await draw({ way: "x11", unavailable: ["widget"] });
  expect(x11.rows[1]).toEqual([
    "Mostrar / ocultar widget",
    "Estas teclas no funcionan ahora en este escritorio.",
    "CtrlShiftW",
  ]);
});
