import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { listen } from "../ipc/events";
import { invoke } from "../ipc/invoke";
import { KeyStoreNotice } from "./KeyStoreNotice";
import { savedKeyHint } from "./keyStoreKind";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => "secret-service") }));
vi.mock("../ipc/events", () => ({ listen: vi.fn(async () => () => {}), emit: vi.fn() }));

let host: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

beforeEach(async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  await setLocale("en");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

/** The handler the page gave for the core's event, once it subscribed. */
function fallbackHandler(): (event: { event: string; payload: unknown }) => void {
  const call = vi.mocked(listen).mock.calls.find(([name]) => name === "keys:store-fallback");
  expect(call).toBeDefined();
  return call![1] as (event: { event: string; payload: unknown }) => void;
}

describe("the key store's fallback in the settings", () => {
  it("says nothing while the system key store serves, then says once where keys go", async () => {
    await act(async () => root.render(<KeyStoreNotice />));
    expect(vi.mocked(invoke)).toHaveBeenCalledWith("api_key_store_kind");
    expect(host.querySelector('[data-testid="key-store-notice"]')).toBeNull();

    await act(async () => fallbackHandler()({ event: "keys:store-fallback", payload: { kind: "file-fallback" } }));
    const notice = host.querySelector('[data-testid="key-store-notice"]');
    expect(notice?.textContent).toBe(
      "The system key store did not answer. Until Parlova restarts, keys are saved on this computer in a file only you can read, and the keys in the system key store are not used.",
    );
    expect(notice?.getAttribute("role")).toBe("status");

    // A notice drawn later, in Spanish, knows it without asking the core again.
    await act(async () => root.unmount());
    root = createRoot(host);
    await setLocale("es");
    await act(async () => root.render(<KeyStoreNotice />));
    expect(host.querySelector('[data-testid="key-store-notice"]')?.textContent).toBe(
      "El almacén de claves del sistema no respondió. Hasta que Parlova se reinicie, las claves se guardan en este equipo en un archivo que solo tú puedes leer, y no se usan las del almacén del sistema.",
    );
    expect(vi.mocked(invoke)).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["secret-service", "keys.savedInStore"],
    ["file", "keys.savedInFile"],
    ["file-fallback", "keys.savedInFile"],
    [null, "keys.saved"],
  ] as const)("a saved key kept by %s is said to be where it is", (kind, key) => {
    expect(savedKeyHint(kind)).toBe(key);
  });
});
