import { Suspense, lazy, useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { KnowledgeProject, Utterance } from "../ipc";
import type { SettingsStore } from "../library/settingsStore";
import type { SettingsSectionId } from "../shell/settings/sections";
import type { CreditsSnapshot } from "../transcription/credits";
import type { TranscriptionProvider } from "../transcription/dispatch";
import { completionRecord, countWords, decideAtStart, isCompleted, type OnboardingPhase, type PreparedWiki } from "./model";
import { TestCallRun } from "./testCall";
import "./onboarding.css";

// Most starts never show the setup: its screens load when it first does.
const OnboardingWizard = lazy(() => import("./OnboardingWizard").then((m) => ({ default: m.OnboardingWizard })));
const TestCallStrip = lazy(() => import("./TestCallStrip").then((m) => ({ default: m.TestCallStrip })));

// The main screen's part of the first-run setup: when the wizard shows, the test call
// through the normal recording flow, and the stored completion. The main screen only
// hands over what it holds and draws `view`.

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

export interface OnboardingCoach {
  /** Suggestions with content. */
  suggestions(): number;
  triggerNow(): void;
  /** Why the coach failed during the test, or null. */
  failure?(): string | null;
}

export interface OnboardingOptions {
  store: SettingsStore;
  /** The first listing of the recordings has settled. */
  recordingsSettled: boolean;
  listingFailed: boolean;
  recordingCount: number;
  provider: TranscriptionProvider;
  credits: CreditsSnapshot;
  projects: readonly KnowledgeProject[];
  isRecording: boolean;
  /** The capture is reserved (a recording runs or is still being released). */
  captureBusy: boolean;
  ownKeyAvailable: boolean;
  recording: {
    start(): Promise<boolean>;
    cancel(): Promise<void>;
    finalTranscript(): string;
    utterances(): Utterance[];
    /** Why live text stopped or never came, or null. */
    failure?(): { service: string; reason: string } | null;
  };
  /** The coach's cards and its "help now"; absent while no coach listens. */
  coach?: OnboardingCoach;
  /** The prepared wiki becomes the screen's knowledge project (a new one goes on top). */
  onWiki: (wiki: PreparedWiki) => void;
  openSettings: (section: SettingsSectionId) => void;
  closeSettings: () => void;
}

export interface Onboarding {
  phase: OnboardingPhase;
  /** The test call's recording runs: the capture is not the user's to control. */
  testRunning: boolean;
  /** Ends the test call early (the capture lost its sources, say). */
  stopTest: () => void;
  runAgain: () => void;
  view: ReactNode;
}

export function useOnboarding(o: OnboardingOptions): Onboarding {
  const [phase, setPhase] = useState<OnboardingPhase>("none");
  const [showing, setShowing] = useState(0);
  const [demoWiki, setDemoWiki] = useState(false);
  const checked = useRef(false);
  const latest = useRef(o);
  latest.current = o;
  const { store } = o;

  const complete = useCallback(
    (skipped: boolean) => {
      setPhase("none");
      latest.current.store.updateGroup("onboarding", { ...completionRecord(new Date(), skipped) });
    },
    [],
  );

  const [run] = useState(
    () =>
      new TestCallRun({
        startRecording: () => latest.current.recording.start(),
        cancelRecording: () => latest.current.recording.cancel(),
        words: () => countWords(latest.current.recording.utterances(), latest.current.recording.finalTranscript()),
        coachOn: () => group(latest.current.store.settings.aiCoach).enabled === true,
        suggestions: () => latest.current.coach?.suggestions() ?? 0,
        triggerCoach: () => latest.current.coach?.triggerNow(),
        sttFailure: () => latest.current.recording.failure?.() ?? null,
        coachFailure: () => latest.current.coach?.failure?.() ?? null,
        onEnded: (outcome) => {
          if (outcome === null) complete(false);
          else setPhase("result");
        },
      }),
  );
  useEffect(() => () => run.dispose(), [run]);
  const test = useSyncExternalStore(run.subscribe, run.getSnapshot);

  // Once per start of the screen, when both the settings and the recordings are in.
  useEffect(() => {
    if (checked.current || store.loading || !o.recordingsSettled) return;
    checked.current = true;
    const decision = decideAtStart({
      settingsFailed: store.loadFailed,
      listingFailed: o.listingFailed,
      completed: isCompleted(store.settings.onboarding),
      recordingCount: o.recordingCount,
    });
    if (decision === "mark") store.updateGroup("onboarding", { ...completionRecord(new Date(), false) });
    if (decision === "wizard") setPhase("wizard");
  }, [store, o.recordingsSettled, o.listingFailed, o.recordingCount]);

  const runAgain = useCallback(() => {
    latest.current.closeSettings();
    setShowing((n) => n + 1);
    setPhase("wizard");
  }, []);

  const startTest = useCallback(
    (wiki: PreparedWiki | null) => {
      if (wiki) latest.current.onWiki(wiki);
      setDemoWiki(wiki?.kind === "demo");
      setPhase("test");
      void run.start();
    },
    [run],
  );

  const retry = () => {
    setPhase("test");
    void run.start();
  };

  const openSettings = (section: "transcription" | "coach") => {
    complete(false);
    latest.current.openSettings(section);
  };

  let view: ReactNode = null;
  if (phase === "wizard") {
    view = (
      <OnboardingWizard
        key={showing}
        settings={store.settings}
        updateGroup={store.updateGroup}
        provider={o.provider}
        credits={o.credits}
        projects={o.projects}
        isRecording={o.isRecording}
        ownKeyAvailable={o.ownKeyAvailable}
        completedBefore={isCompleted(store.settings.onboarding)}
        onWikiReady={startTest}
        onSkip={() => complete(true)}
      />
    );
  } else if (phase === "test" || phase === "result") {
    view = (
      <TestCallStrip
        phase={phase}
        starting={test.state === "starting" || test.state === "idle"}
        secondsLeft={test.secondsLeft}
        waitingForZazaduzud={test.state === "waiting"}
        demoWiki={demoWiki}
        outcome={test.outcome}
        onStop={() => void run.stop()}
        onSkip={() => {
          if (phase === "test") run.skip();
          else complete(false);
        }}
        onRetry={retry}
        captureBusy={o.captureBusy}
        onFinish={() => complete(false)}
        onOpenSettings={openSettings}
      />
    );
  }

  return {
    phase,
    testRunning: phase === "test" && (test.state === "counting" || test.state === "waiting" || test.state === "starting"),
    stopTest: () => void run.stop(),
    runAgain,
    view: view && <Suspense fallback={null}>{view}</Suspense>,
  };
}
