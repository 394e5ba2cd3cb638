import type { CoachDriver } from "../coach/driver";
import { deviceToken, tokenMissingText, type DeviceTokenStore } from "../transcription/deviceToken";
import { effectiveProvider } from "../writing/providers";
import type { OnboardingCoach } from "./useOnboarding";

type Group = Record<string, unknown>;

/**
 * What the test call reads of the coach: only cards with words count as an answer; an
 * error card (or a failed run) is a failure with its reason. A coach on Parlova Cloud
 * without a device token is explained by the token, not by the refusal it caused.
 */
export function testCallCoach(
  driver: Pick<CoachDriver, "getState" | "triggerNow">,
  coach: Group,
  token: DeviceTokenStore = deviceToken,
): OnboardingCoach {
  return {
    suggestions: () =>
      driver.getState().suggestions.filter((c) => c.status !== "error" && c.status !== "cancelled" && c.text.trim() !== "").length,
    triggerNow: () => driver.triggerNow(),
    failure: () => {
      // Without a token a cloud coach cannot answer at all, whether or not it was asked.
      if (effectiveProvider(coach) === "parlova-cloud" && token.missing()) return tokenMissingText(token.getSnapshot());
      const state = driver.getState();
      const card = state.suggestions.find((c) => c.status === "error");
      const reason = card ? card.text.trim() || state.lastError : state.lastError;
      return reason == null || reason === "" ? null : reason;
    },
  };
}
