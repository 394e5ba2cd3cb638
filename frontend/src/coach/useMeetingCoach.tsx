import { Suspense, lazy, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { t } from "../i18n/i18n";
import { ragApi, type RagProject } from "../knowledge/knowledgeApi";
import type { CloudCreditsState, CreditsSnapshot } from "../transcription/credits";
import { useDeviceToken } from "../transcription/deviceToken";
import { cloudAiErrorOf, effectiveProvider } from "../writing/providers";
import { useJevKeyStored } from "./jevKeyStore";
import { effectiveDecider, wikiToPrepare, type CoachSettings } from "./coachSettings";
import { useCoachDriver } from "./useCoachDriver";
import type { CoachMode, PanelProject } from "./ZazaduzudPanel";
import type { Utterance } from "./types";

type NotificationKind = "info" | "success" | "error" | "warning";
const CREDITS_REFRESH_MS = 60000;
const NOTICE_MS = 8000;

export interface MeetingCoachOptions {
  coach: CoachSettings;
  isRecording: boolean;
  isPaused: boolean;
  /** performance.now() when the recording in progress started. */
  sessionStartedAt: () => number;
  finalTranscript: string;
  utterances: readonly Utterance[];
  projects: readonly RagProject[];
  /** The project of the recording in progress. */
  activeProject: RagProject | null;
  selectedProjectId: string | null;
  onSelectProject: (id: string | null) => void;
  /** The wiki the consultation searches, kept with the other wikis in use. */
  consultationProjectId: string | null;
  onConsultationProjectChange: (id: string | null) => void;
  /**
   * Subscribes to the notice that the instructions of a wiki in use changed (the recording's,
   * else the chosen one, and the consultation's); returns the unsubscribe.
   */
  onInstructionsChanged: (listener: () => void) => () => void;
  /** Opens the wiki workspace, from the consultation's wiki picker. */
  onManageWikis: () => void;
  credits: CloudCreditsState;
  creditsSnapshot: CreditsSnapshot;
  notify: (message: string, kind?: NotificationKind, duration?: number) => void;
  knowledgeOpen: boolean;
  /** Why no live text can come during the recording in progress; null while it can. */
  transcriptUnavailable?: string | null;
}

// The coach is off until the user turns it on: its panel, with the answers' Markdown
// renderer, loads when it is first shown.
const ZazaduzudPanel = lazy(() => import("./ZazaduzudPanel").then((m) => ({ default: m.ZazaduzudPanel })));
const ConsultationSetup = lazy(() => import("./ConsultationSetup").then((m) => ({ default: m.ConsultationSetup })));

const asPanelProject = (p: RagProject | null | undefined): PanelProject | null =>
  p ? { id: p.id, name: p.name, prompt: p.prompt ?? null } : null;

/**
 * The Zazaduzud of the main window: the driver, the session's instructions,
 * the mode, and the panel and consultation views built from them.
 */
export function useMeetingCoach(options: MeetingCoachOptions) {
  const { coach, isRecording, isPaused, projects, activeProject, selectedProjectId, consultationProjectId, onInstructionsChanged } = options;
  const enabled = coach.enabled === true;
  const [systemDoc, setSystemDoc] = useState("");
  const [draftDoc, setDraftDoc] = useState("");
  const [open, setOpen] = useState(true);
  const [mode, setMode] = useState<CoachMode>("meeting");
  const jevKey = useJevKeyStored();

  // The cloud's credits: a warning the first time the cloud stops the coach after it worked.
  const noticeShown = useRef(false);
  const lastRefresh = useRef(0);
  const latest = useRef(options);
  latest.current = options;
  const onCloudAi = useCallback((what: "used" | "error", error?: unknown, saidInPlace = false) => {
    const { credits, notify } = latest.current;
    if (what === "used") {
      noticeShown.current = false;
    } else {
      const kind = cloudAiErrorOf(error)?.kind;
      if (kind === "no_credits" || kind === "paused") {
        if (kind === "no_credits") credits.markExhausted();
        else credits.markPaused();
        // A question's answer already says it in the panel; no notice says it again.
        if (!noticeShown.current && !saidInPlace) {
          noticeShown.current = true;
          notify(t(kind === "no_credits" ? "cloud.zazaduzud.stoppedNoCredits" : "cloud.zazaduzud.stoppedPaused"), "warning", NOTICE_MS);
        }
      }
    }
    const now = Date.now();
    if (now - lastRefresh.current >= CREDITS_REFRESH_MS) {
      lastRefresh.current = now;
      credits.refresh().catch(() => {});
    }
  }, []);

  const consultation = mode === "consultation";
  const provider = effectiveProvider(coach);
  const coach_ = useRef<{ doc: CoachSettings; json: string }>({ doc: coach, json: "" });
  // One object while the settings are unchanged, so the driver sees no change on every render.
  const json = JSON.stringify(coach) + provider;
  if (coach_.current.json !== json) coach_.current = { doc: { ...coach, provider, providerExplicit: true }, json };

  const token = useDeviceToken();
  const noToken = token.known && !token.held;
  const coachState = useCoachDriver({
    config: coach_.current.doc,
    systemDoc,
    finalTranscript: options.finalTranscript,
    utterances: options.utterances,
    getSessionMs: () => (latest.current.sessionStartedAt() > 0 ? performance.now() - latest.current.sessionStartedAt() : 0),
    active: isRecording && enabled,
    activeProjectId: activeProject?.id ?? null,
    activeProjectName: activeProject?.name ?? null,
    consultationProjectId,
    consultation,
    capturePaused: isPaused,
    decider: effectiveDecider(coach, jevKey.stored),
    onCloudAi,
    // Without a device token the cloud detector would fail at every tick: it does not run.
    cloudAiPaused: options.creditsSnapshot.paused || options.creditsSnapshot.level === "exhausted" || noToken,
  });
  const { driver } = coachState;

  // The core readies only the wiki the Zazaduzud will search next, and lets go of the one before.
  const wikiNext = wikiToPrepare(coach, {
    isRecording,
    activeId: activeProject?.id ?? null,
    selectedId: selectedProjectId,
    consultationId: consultationProjectId,
  });
  useEffect(() => {
    ragApi.ragChooseCoachProject(wikiNext).catch((err) => console.warn("[coach] the wiki to ready was not told:", err));
  }, [wikiNext]);

  // Ctrl+Shift+K (Cmd on a Mac) shows or hides the panel anywhere in the window.
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setOpen((o) => !o);
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  // The instructions of a wiki in use changed: what the panel holds was asked under the old
  // ones. Other changes of the list (a wiki added, another wiki's instructions) leave it be.
  const [panelKey, setPanelKey] = useState(0);
  useEffect(
    () =>
      onInstructionsChanged(() => {
        driver.cancelPending();
        setPanelKey((k) => k + 1);
      }),
    [onInstructionsChanged, driver],
  );

  const startConsultation = useCallback(
    (projectId?: string | null) => {
      const chosen = projectId ?? latest.current.selectedProjectId;
      if (projectId && !latest.current.isRecording) latest.current.onSelectProject(projectId);
      latest.current.onConsultationProjectChange(chosen ?? null);
      setDraftDoc(systemDoc);
      setMode("consultation");
      setOpen(true);
    },
    [systemDoc],
  );

  const changeMode = (next: CoachMode) => {
    if (next === "consultation") startConsultation();
    else setMode("meeting");
  };

  const shownProject = consultation
    ? asPanelProject(projects.find((p) => p.id === consultationProjectId))
    : isRecording
      ? asPanelProject(activeProject)
      : asPanelProject(projects.find((p) => p.id === selectedProjectId));

  const visible = enabled && !options.knowledgeOpen;
  const panel: ReactNode = visible ? (
    <Suspense fallback={null}>
      <ZazaduzudPanel
        key={panelKey}
        open={open}
        onToggle={() => setOpen((o) => !o)}
        config={coach}
        suggestions={coachState.suggestions}
        requests={coachState.requests}
        onCancelPending={driver.cancelPending}
        docContent={systemDoc}
        onDocChange={setSystemDoc}
        onTriggerNow={driver.triggerNow}
        lastTriggerReason={coachState.lastTriggerReason}
        transcriptUnavailable={isRecording ? (options.transcriptUnavailable ?? null) : null}
        lastError={coachState.lastError}
        logs={coachState.logs}
        isRecording={isRecording}
        paused={coachState.paused}
        onTogglePause={() => driver.setPaused(!coachState.paused)}
        mode={mode}
        onModeChange={changeMode}
        activeProject={shownProject}
        onElaborate={driver.elaborateNow}
      />
    </Suspense>
  ) : null;

  const besidePanel = (node: ReactNode): ReactNode =>
    panel ? (
      <div className="coach-row" data-coach={open ? "open" : "collapsed"}>
        <div className="coach-row-main">{node}</div>
        {panel}
      </div>
    ) : (
      node
    );

  const consultationView: ReactNode =
    visible && consultation
      ? besidePanel(
          <Suspense fallback={null}>
            <ConsultationSetup
              projects={projects}
              projectId={consultationProjectId}
              onProjectChange={options.onConsultationProjectChange}
              onManageWikis={options.onManageWikis}
              systemDoc={systemDoc}
              draftDoc={draftDoc}
              onDraftChange={setDraftDoc}
              onDocChange={setSystemDoc}
              ragEnabled={coach.ragEnabled !== false}
            />
          </Suspense>,
        )
      : undefined;

  return {
    driver,
    state: coachState,
    panel,
    panelState: (!visible ? "hidden" : open ? "open" : "collapsed") as "hidden" | "open" | "collapsed",
    besidePanel,
    consultationView,
    startConsultation: (projectId?: string | null) => startConsultation(projectId),
  };
}
