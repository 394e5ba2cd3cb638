import type { CoachDriver } from "../coach/driver";
import type { RecordingSession } from "../recording/useRecordingSession";
import type { LiveHandle } from "../transcription/useLiveTranscription";
import { testCallCoach } from "./testCallCoach";
import { useOnboarding, type Onboarding, type OnboardingOptions } from "./useOnboarding";

export interface FirstRunTestCallOptions extends Omit<OnboardingOptions, "recording" | "coach" | "onWiki"> {
  /** The test call records through the normal flows and holds the capture while it runs. */
  session: Pick<RecordingSession, "flows" | "lendCapture">;
  /** Live text, whose words the test call counts. */
  liveText: Pick<LiveHandle, "live" | "failure">;
  coach: { driver: Pick<CoachDriver, "getState" | "triggerNow">; settings: Record<string, unknown> };
  /** The wiki the setup prepared becomes the next recording's (the list read again first). */
  chooseWiki(id: string): void;
}

/**
 * The first-run setup with its test call wired to the main window: the recording flows, the
 * live text and the coach it checks, and the capture lent to it while the call runs.
 */
export function useFirstRunTestCall(o: FirstRunTestCallOptions): Onboarding {
  const { session, liveText, coach, chooseWiki, ...rest } = o;
  const onboarding = useOnboarding({
    ...rest,
    recording: {
      start: () => session.flows.startRecordingFlow(),
      cancel: () => session.flows.cancelRecordingFlow(true),
      finalTranscript: () => liveText.live.finalTranscript(),
      utterances: () => liveText.live.utterances(),
      failure: liveText.failure,
    },
    onWiki: (wiki) => chooseWiki(wiki.project.id),
    coach: testCallCoach(coach.driver, coach.settings),
  });
  session.lendCapture({ holds: onboarding.testRunning, stop: onboarding.stopTest });
  return onboarding;
}
