import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setLocale, t } from "../../i18n/i18n";

const api = {
  logLocation: vi.fn<() => Promise<{ file: string | null }>>(),
  openFolder: vi.fn(async (_path: string) => null),
};
vi.mock("../../ipc", async (original) => ({ ...(await original<typeof import("../../ipc")>()), appApi: api }));
const { LogRow } = await import("./GeneralSections");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(async () => {
  act(() => root.unmount());
  host.remove();
  await setLocale("en");
});

it.each(["en", "es"] as const)("names the log's file and opens its folder in a window of the program (%s)", async (locale) => {
  await setLocale(locale);
  api.logLocation.mockResolvedValue({ file: "/home/ana/.local/state/parlova/parlova.log" });
  await act(async () => root.render(<LogRow native />));
  expect(host.textContent).toContain(t("set.ab.log"));
  expect(host.textContent).toContain(t("set.ab.logFile"));
  expect(host.textContent).toContain("/home/ana/.local/state/parlova/parlova.log");
  const open = [...host.querySelectorAll("button")].find((b) => b.textContent === t("set.ab.openLogFolder"))!;
  act(() => open.click());
  expect(api.openFolder).toHaveBeenCalledWith("/home/ana/.local/state/parlova");
});

it("says the log is on the terminal when there is no file, with nothing to open", async () => {
  api.logLocation.mockResolvedValue({ file: null });
  await act(async () => root.render(<LogRow native={false} />));
  expect(host.textContent).toContain("When something fails, the details are in the terminal where Parlova was started.");
  expect(host.querySelector("button")).toBeNull();
});
