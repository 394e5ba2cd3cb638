import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { CloudDockSlot, CloudTokenNotice } from "./CloudTokenNotice";
import { deviceToken } from "./deviceToken";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => ({ held: false, file: "/home/ana/.local/share/Parlova/device_token" })) }));

let root: Root;
let host: HTMLDivElement;
beforeEach(async () => {
  setLocale("en");
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await deviceToken.refresh();
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the device token notices", () => {
  it("under the AI service, says the help detector needs the token when the service is another", () => {
    act(() => root.render(<CloudTokenNotice about="detector" />));
    expect(host.textContent).toBe(
      "The help detector uses Parlova Cloud, which needs a device token on this computer: put it in /home/ana/.local/share/Parlova/device_token, or choose JEV (TypeSafe) as the help detector.",
    );
    act(() => root.render(<CloudTokenNotice />));
    expect(host.textContent).toBe(
      "Parlova Cloud needs a device token on this computer: put it in /home/ana/.local/share/Parlova/device_token, or choose another service.",
    );
  });

  it("in the dock, is one short line whose link opens the transcription settings", () => {
    const open = vi.fn();
    setLocale("es");
    act(() =>
      root.render(
        <CloudDockSlot onOpenSettings={open}>
          <span>credits</span>
        </CloudDockSlot>,
      ),
    );
    expect(host.textContent).toBe("Parlova Cloud: sin token de dispositivo" + "Ajustes de transcripción");
    expect(host.textContent).not.toContain("device_token");
    act(() => host.querySelector("button")!.click());
    expect(open).toHaveBeenCalledTimes(1);
  });
});
