import { beforeEach, describe, expect, it, vi } from "vitest";

const sent = vi.hoisted(() => ({ events: [] as Array<[string, unknown]>, notifications: [] as Array<[string, string]> }));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
  emit: vi.fn(async (name: string, payload: unknown) => {
    sent.events.push([name, payload]);
  }),
  appApi: {
    showNotification: vi.fn(async (title: string, body: string) => {
      sent.notifications.push([title, body]);
      return null;
    }),
  },
}));

import { setLocale } from "../i18n/i18n";
import { tellStartFailed } from "./useRecordingSession";

const page = (visibilityState: DocumentVisibilityState, focused: boolean) => ({ visibilityState, hasFocus: () => focused });
const reason = "Could not start the recording. The microphone did not answer.";

describe("a start that came to nothing", () => {
  beforeEach(() => {
    sent.events.length = 0;
    sent.notifications.length = 0;
  });

  it.each([
    ["hidden or minimised", page("hidden", false), true],
    ["shown behind other windows", page("visible", false), true],
    ["in front", page("visible", true), false],
  ])("is told to the widget, and to the desktop when the main window is %s", async (_, where, desktop) => {
    setLocale("en");
    tellStartFailed(reason, where);
    await Promise.resolve();
    expect(sent.events).toEqual([["recording:start-failed", { message: reason }]]);
    expect(sent.notifications).toEqual(desktop ? [["Parlova is not recording", reason]] : []);
  });

  it("is told in Spanish to a Spanish user", async () => {
    setLocale("es");
    tellStartFailed(reason, page("hidden", false));
    await Promise.resolve();
    expect(sent.notifications).toEqual([["Parlova no está grabando", reason]]);
  });
});
