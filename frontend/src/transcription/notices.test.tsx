import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { rootForEachTest } from "../testing/dom";
import { CloudDockSlot, CloudTokenNotice } from "./CloudTokenNotice";
import { deviceToken } from "./deviceToken";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => ({ held: false, file: "/home/ana/.local/share/Parlova/device_token" })) }));

const at = rootForEachTest();
beforeEach(async () => {
  setLocale("en");
  await deviceToken.refresh();
});

describe("the device token notices", () => {
  it("under the AI service, says the help detector needs the token when the service is another", () => {
    act(() => at.root.render(<CloudTokenNotice about="detector" />));
    expect(at.host.textContent).toBe(
      "The help detector uses Parlova Cloud, which needs a device token on this computer: put it in /home/ana/.local/share/Parlova/device_token, or choose JEV (TypeSafe) as the help detector.",
    );
    act(() => at.root.render(<CloudTokenNotice />));
    expect(at.host.textContent).toBe(
      "Parlova Cloud needs a device token on this computer: put it in /home/ana/.local/share/Parlova/device_token, or choose another service.",
    );
  });

  it("in the dock, is one short line whose link opens the transcription settings", () => {
    const open = vi.fn();
    setLocale("es");
    act(() =>
      at.root.render(
        <CloudDockSlot onOpenSettings={open}>
          <span>credits</span>
        </CloudDockSlot>,
      ),
    );
    expect(at.host.textContent).toBe("Parlova Cloud: sin token de dispositivo" + "Configurar el token");
    expect(at.host.textContent).not.toContain("device_token");
    act(() => at.host.querySelector("button")!.click());
    expect(open).toHaveBeenCalledTimes(1);
  });
});
