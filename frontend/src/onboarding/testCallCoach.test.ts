import { describe, expect, it } from "vitest";
import type { SuggestionCardData } from "../coach/types";
import { DeviceTokenStore } from "../transcription/deviceToken";
import { testCallCoach } from "./testCallCoach";

const card = (status: SuggestionCardData["status"], text: string): SuggestionCardData => ({ id: `${status}-${text}`, text, createdAt: 0, status, sources: [] });

function coachWith(suggestions: SuggestionCardData[], lastError: string | null, held: boolean, provider = "openai") {
  const token = new DeviceTokenStore({ tokenStatus: async () => ({ held, file: "/home/u/.config/Parlova/device_token" }) });
  const driver = { getState: () => ({ suggestions, lastError }) as never, triggerNow: () => {} };
  return { token, coach: testCallCoach(driver, { provider, providerExplicit: true }, token) };
}

describe("the test call's view of the coach", () => {
  it.each([
    ["an answer with words", [card("complete", "Offer the Pro plan.")], null, 1, null],
    ["an empty card still streaming", [card("streaming", "")], null, 0, null],
    ["an error card", [card("error", "The key was refused.")], null, 0, "The key was refused."],
    ["a failed decision without a card", [], "The detector failed.", 0, "The detector failed."],
    ["a cancelled card", [card("cancelled", "half")], null, 0, null],
  ] as const)("%s", async (_, cards, lastError, answered, failure) => {
    const { token, coach } = coachWith([...cards], lastError, true);
    await token.refresh();
    expect(coach.suggestions()).toBe(answered);
    expect(coach.failure?.()).toBe(failure);
  });

  it.each([
    ["after a refusal", [card("error", "Parlova Cloud could not verify this device.")]],
    ["before it was ever asked", []],
  ])("explains a cloud coach without a device token by the token: %s", async (_, cards) => {
    const { token, coach } = coachWith(cards, null, false, "parlova-cloud");
    await token.refresh();
    expect(coach.failure?.()).toContain("/home/u/.config/Parlova/device_token");
  });
});
