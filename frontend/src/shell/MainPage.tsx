import { Suspense, useCallback, useEffect, useState } from "react";
import { useFolderAssistant } from "../assistant/useFolderAssistant";
import { coachUsesCloud } from "../coach/coachSettings";
import { useJevKeyStored } from "../coach/jevKeyStore";
import { useMeetingCoach } from "../coach/useMeetingCoach";
import { appApi, type Recording } from "../ipc";
import { t, useI18n } from "../i18n/i18n";
import { useWikiChoice } from "../knowledge/useWikiChoice";
import { WikiTrustDialog } from "../knowledge/WikiTrustDialog";
import { useFolderStore } from "../library/folderStore";
import { PlaybackView } from "../library/PlaybackView";
import { liveTranscriptionOn } from "../library/recordingSettingsModel";
import { SettingsProvider, useSettingsLoader } from "../library/settingsStore";
import { Sidebar } from "../library/Sidebar";
import { serviceName } from "../library/transcribeFile";
import { useFolderChoice } from "../library/useFolderChoice";
import { useImport } from "../library/useImport";
import { useRecordingLibrary } from "../library/useRecordingLibrary";
import { useFirstRunTestCall } from "../onboarding/useFirstRunTestCall";
import { LiveRecordingView } from "../recording/LiveRecordingView";
import { ReadyToRecordView } from "../recording/ReadyToRecordView";
import { RecordingDock } from "../recording/RecordingDock";
import { useRecordingController } from "../recording/useRecordingController";
import { useRecordingSession } from "../recording/useRecordingSession";
import { Workspace } from "../recording/Workspace";
import { CloudDockSlot } from "../transcription/CloudTokenNotice";
import { CreditPill, CreditsBanner } from "../transcription/CreditsViews";
import { useCredits } from "../transcription/useCredits";
import { useFileTranscription } from "../transcription/useFileTranscription";
import { useLiveTranscription } from "../transcription/useLiveTranscription";
import { useTranscriptionChoice } from "../transcription/useTranscriptionChoice";
import { useRetitle } from "../writing/useRetitle";
import { useSummaryFlow } from "../writing/useSummaryFlow";
import { CommandPalette } from "./CommandPalette";
import { KnowledgeWorkspace, SettingsDialog, TranscriptionSection, useShownOnce } from "./lazyScreens";
import { NotificationStack, NotifyProvider, useNotificationList } from "./notifications";
import { COMPACT_LAYOUT_QUERY, useMediaQuery } from "./platformInfo";
import { useSettingsDialogState } from "./settings/sections";
import { TitleBar } from "./TitleBar";
import { useEscapeToReady } from "./useEscapeToReady";
import { useKeptNotices } from "./useKeptNotices";
import { useUpdates } from "./updates/useUpdates";

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

/**
 * The main window: title bar, palette, the library beside the workspace, and the notices.
 * Each family keeps its own state in its hook; this page wires them together and hands
 * each what it shares with the others: the selection, the capture, the chosen wiki.
 */
export function MainPage() {
  const { locale, setLocale } = useI18n();
  const { notifications, showNotification, removeNotification } = useNotificationList();
  useKeptNotices(showNotification);
  const settingsStore = useSettingsLoader();
  const { settings } = settingsStore;
  const compact = useMediaQuery(COMPACT_LAYOUT_QUERY);
  const [userCollapsed, setUserCollapsed] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [version, setVersion] = useState("");
  const coach = group(settings.aiCoach);

  // ---- start-up --------------------------------------------------------------

  useEffect(() => {
    appApi.setPromptLanguage(locale).catch(() => {});
  }, [locale]);

  // The stored interface language wins over the browser's once the settings are in.
  const storedLocale = group(settings.appearance).locale;
  useEffect(() => {
    if (!settingsStore.loading && typeof storedLocale === "string" && storedLocale !== "") setLocale(storedLocale);
  }, [settingsStore.loading, storedLocale, setLocale]);

  useEffect(() => {
    let live = true;
    appApi.getAppVersion().then((v) => live && setVersion(v), () => {});
    // The widget shows no ideas until the coach has some.
    appApi.broadcastCoachSuggestions([]).catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // Once: the settings file could not be read, and the first save kept it aside.
  useEffect(() => {
    if (settingsStore.movedAside !== null) showNotification(t("lib.settingsReset", { path: settingsStore.movedAside }), "error");
  }, [settingsStore.movedAside, showNotification]);

  // Ctrl/Meta+K toggles the palette anywhere; Ctrl+Shift+K belongs to the coach panel.
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setPaletteOpen((open) => !open);
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  // One transcription choice for live text and files; the cloud's credits while it is in use.
  const transcription = useTranscriptionChoice(settings);
  const { effective } = transcription;
  const provider = effective.provider;

  const capture = useRecordingController();
  const { recordingState, recorder } = capture;
  const { isRecording, isPaused, duration, audioMode } = recordingState;

  const jevKey = useJevKeyStored();
  const credits = useCredits({
    provider,
    coachUsesCloud: coachUsesCloud(coach, jevKey.stored),
    isRecording,
    notify: showNotification,
  });
  const liveText = useLiveTranscription({
    effective,
    log: transcription.appendLog,
    notify: showNotification,
    credits: credits.store,
    enabled: liveTranscriptionOn(group(settings.recording)),
  });

  // The recording flow reserves and gives back the capture through `captureLock`.
  const { controller: updates, state: updateState, lock: captureLock, lockState } = useUpdates(showNotification, isRecording);
  const settingsDialog = useSettingsDialogState();

  const library = useRecordingLibrary(showNotification);
  const { recordings, selected, select } = library;
  const summary = useSummaryFlow({
    settings,
    recordings,
    effective,
    replaceRecording: library.replace,
    notify: showNotification,
    credits: credits.store,
  });

  const wiki = useWikiChoice({
    settings,
    openCoachSettings: () => settingsDialog.show("coach"),
    openConsultation: (id) => {
      wiki.store.closeWorkspace();
      // The consultation takes the workspace: an open recording would hide it.
      if (!isRecording) select(null);
      zazaduzud.startConsultation(id);
    },
  });

  const folderStore = useFolderStore({
    notify: showNotification,
    reloadRecordings: library.reload,
    onRecordingsMoved: library.setFolder,
  });
  const { folders } = folderStore;
  const folderChoice = useFolderChoice({ folderStore, folderWiki: (project) => wiki.followFolder(project, isRecording) });
  const folderAssistant = useFolderAssistant({
    settings,
    folders,
    recordings,
    reloadFolders: folderStore.reload,
    reloadRecordings: library.reload,
    setRecordingFolder: (id, folderId) => library.setFolder([id], folderId),
    notify: showNotification,
    refreshCredits: () => credits.store.refresh(),
    openCoachSettings: () => settingsDialog.show("coach"),
  });
  const suggestFolder = (saved: Recording, folderId?: string | null) =>
    void folderAssistant.assistant.suggestAfterSave(saved, folderId ?? saved.folderId ?? null);

  const zazaduzud = useMeetingCoach({
    coach,
    isRecording,
    isPaused,
    sessionStartedAt: () => session.sessionStartedAt(),
    finalTranscript: liveText.view.finalTranscript,
    utterances: liveText.view.utterances,
    projects: wiki.projects,
    activeProject: wiki.activeProject,
    selectedProjectId: wiki.selectedId,
    onSelectProject: wiki.store.choose,
    consultationProjectId: wiki.consultationId,
    onConsultationProjectChange: wiki.store.chooseConsultation,
    onInstructionsChanged: wiki.store.onInstructionsChanged,
    onManageWikis: wiki.store.openWorkspace,
    credits: credits.store,
    creditsSnapshot: credits.snapshot,
    notify: showNotification,
    knowledgeOpen: wiki.state.workspaceOpen,
    // Read at each drawing: the coach's ticks redraw the page while a recording runs.
    transcriptUnavailable: liveTranscriptionOn(group(settings.recording))
      ? (liveText.failure()?.reason ?? null)
      : t("coach.empty.liveOff"),
  });

  const session = useRecordingSession({
    capture,
    lock: captureLock,
    live: liveText.live,
    screen: {
      beginSession: () => {
        select(null);
        wiki.store.beginRecording();
        appApi.broadcastCoachSuggestions([]).catch(() => {});
        zazaduzud.driver.clear();
      },
      endSession: () => wiki.store.endRecording(),
      showSaved: library.showNew,
      replaceRecording: library.replace,
      offerSummary: (saved) => summary.controller.offerAfterStop(saved),
      suggestFolder,
    },
    settings,
    recordFolderId: folderChoice.recordFolderId,
    notify: showNotification,
    reloadRecordings: library.reload,
    recordingsSettled: library.markSettled,
    credits: credits.store,
  });
  const { toggleRecording, stopRecording, cancelRecording } = session;

  const fileTranscription = useFileTranscription({
    effective,
    log: transcription.appendLog,
    notify: showNotification,
    replaceRecording: library.replace,
    suggestFolder: (r) => suggestFolder(r),
    credits: credits.store,
  });
  const retitler = useRetitle({ coach, replaceRecording: library.replace, notify: showNotification, credits: credits.store });
  const importer = useImport({
    notify: showNotification,
    showImported: library.showNew,
    autoTranscribe: transcription.inForce.autoTranscribe === true,
    transcribe: fileTranscription.transcribe,
  });

  // Opening a recording outside a recording may bring up its summary.
  const selectRecording = useCallback(
    (id: string) => {
      select(id);
      const chosen = recordings.find((r) => r.id === id);
      if (!isRecording && chosen) summary.controller.onSelect(chosen);
    },
    [select, isRecording, recordings, summary.controller],
  );

  // ---- first-run setup -------------------------------------------------------

  const onboarding = useFirstRunTestCall({
    store: settingsStore,
    recordingsSettled: library.settled,
    listingFailed: library.loadError !== null,
    recordingCount: recordings.length,
    provider,
    credits: credits.snapshot,
    projects: wiki.projects,
    isRecording,
    captureBusy: updateState.captureBusy || isRecording,
    ownKeyAvailable: transcription.ownKeyAvailable,
    session,
    liveText,
    coach: { driver: zazaduzud.driver, settings: coach },
    chooseWiki: wiki.choosePrepared,
    openSettings: (section) => settingsDialog.show(section),
    closeSettings: settingsDialog.close,
  });

  // ---- layout ----------------------------------------------------------------

  useEscapeToReady(selected !== null, () => select(null));
  const activeProject = wiki.activeProject;
  const collapsed = compact || userCollapsed;
  // The settings dialog keeps what it holds (the microphone choice) while closed, so once
  // opened it stays mounted.
  const settingsShown = useShownOnce(settingsDialog.open);

  const folderPanel = {
      folders,
      knowledgeProjects: wiki.projects,
      filter: folderChoice.filter,
      onFilterChange: folderChoice.changeFilter,
      onCreate: (d: Parameters<typeof folderStore.create>[0]) => void folderStore.create(d),
      onUpdate: (id: string, d: Parameters<typeof folderStore.create>[0]) => void folderStore.update(id, d),
      onDelete: (id: string) => void folderChoice.deleteFolder(id),
      onMoveFolder: (id: string, parentId: string | null) => void folderStore.moveFolder(id, parentId),
      onMoveRecordings: (ids: string[], folderId: string | null) => void folderStore.moveRecordings(ids, folderId),
      suggestionBanner: folderAssistant.suggestionBanner,
      assistant: folderAssistant.button,
  };

  return (
    <SettingsProvider value={settingsStore}>
      <NotifyProvider value={showNotification}>
        <div className="app">
          <TitleBar version={version} minimal={onboarding.phase === "wizard"} onOpenPalette={() => setPaletteOpen(true)} onOpenSettings={() => settingsDialog.show()} />
          {provider === "cloud" && (
            <CreditsBanner
              snapshot={credits.snapshot}
              purchase={credits.purchase}
              pending={credits.purchasePending}
              onUseOwnKey={() => {
                settingsStore.updateGroup("transcription", { provider: "own" });
                settingsDialog.show("transcription");
              }}
            />
          )}
          <div className="layout" data-sidebar={collapsed ? "collapsed" : "open"}>
            <Sidebar
              recordings={recordings}
              selectedId={library.selectedId}
              onSelect={(id) => (id === library.selectedId ? select(null) : selectRecording(id))}
              onDeleteRecordings={(ids) => void library.removeMany(ids)}
              onImportAudio={() => void importer.importAudio()}
              onOpenKnowledge={wiki.store.openWorkspace}
              knowledgeOpen={wiki.state.workspaceOpen}
              collapsed={collapsed}
              collapseLocked={compact}
              onToggleCollapse={() => setUserCollapsed((c) => !c)}
              folderPanel={folderPanel}
              loadError={library.loadError}
              onRetryLoad={() => void library.reload()}
              unreadableCount={library.unreadableCount}
              waiting={library.waiting}
            />
            <Workspace
              isRecording={isRecording}
              isPaused={isPaused}
              duration={duration}
              activeWikiName={activeProject?.name ?? null}
              hasSelection={selected !== null}
              controlsInDock
              onBackToLive={() => select(null)}
              onPause={recorder.pauseRecording}
              onResume={recorder.resumeRecording}
              onSave={stopRecording}
              live={
                <LiveRecordingView
                  duration={duration}
                  isPaused={isPaused}
                  audioData={recordingState.audioData}
                  analyserRef={capture.analyserRef}
                  audioMode={audioMode}
                  audioWarning={recordingState.audioWarning}
                  finalTranscript={liveText.view.finalTranscript}
                  interimTail={liveText.view.interimTail}
                  liveUtterances={liveText.view.utterances}
                  activeKnowledgeBase={activeProject}
                  ragEnabled={coach.ragEnabled !== false}
                  controlsInDock
                  onStop={stopRecording}
                  onPause={recorder.pauseRecording}
                  onResume={recorder.resumeRecording}
                  onCancel={cancelRecording}
                  transcriptionLogs={transcription.log}
                  coachSlot={zazaduzud.panel}
                  coachState={zazaduzud.panelState}
                />
              }
              consultation={zazaduzud.consultationView}
              ready={zazaduzud.besidePanel(
                <ReadyToRecordView
                  onRecord={toggleRecording}
                  projects={wiki.projects}
                  selectedProjectId={wiki.selectedId}
                  onProjectChange={wiki.store.choose}
                  onManageKnowledge={wiki.store.openWorkspace}
                  folders={folders}
                  recordFolderId={folderChoice.recordFolderId}
                  onRecordFolderChange={folderChoice.chooseRecordFolder}
                  onOpenCoachSettings={() => settingsDialog.show("coach")}
                  coachEnabled={coach.enabled === true}
                  autoHelp={coach.enabled === true && coach.automatic !== false}
                  ragEnabled={coach.ragEnabled !== false}
                  captureControlsInDock
                  recordingUnavailable={updates.isInstalling}
                  recordingUnavailableReason={t("app.recordingUnavailable")}
                  onConsult={() => zazaduzud.startConsultation()}
                />,
              )}
              knowledge={
                wiki.state.workspaceOpen ? (
                  <Suspense fallback={null}>
                    <KnowledgeWorkspace
                      projects={wiki.projects}
                      initialProjectId={wiki.activeId ?? wiki.selectedId}
                      protectedProjectId={wiki.activeId}
                      startRefresh={wiki.store.startRefresh}
                      deliver={wiki.store.deliver}
                      onTry={wiki.store.tryWiki}
                      onClose={wiki.store.closeWorkspace}
                    />
                  </Suspense>
                ) : undefined
              }
              playback={
                selected && (
                  <PlaybackView
                    key={selected.id}
                    recording={selected}
                    log={transcription.log}
                    transcribing={fileTranscription.transcribing}
                    retitling={retitler.retitling}
                    summaryTemplate={summary.template}
                    serviceName={serviceName(provider)}
                    onDelete={(id) => void library.removeOne(id)}
                    onTranscribe={(r) => void fileTranscription.transcribe(r)}
                    onRename={(id, title) => void library.rename(id, title)}
                    onRetitle={(r) => void retitler.retitle(r)}
                    onOpenSummary={(r) => summary.controller.open(r)}
                  />
                )
              }
            />
          </div>
          <RecordingDock
            isRecording={isRecording}
            isStreaming={liveText.view.isConnected}
            creditsSlot={
              provider === "cloud" ? (
                <CloudDockSlot onOpenSettings={() => settingsDialog.show("transcription")}>
                  <CreditPill snapshot={credits.snapshot} onOpen={() => settingsDialog.show("transcription")} />
                </CloudDockSlot>
              ) : undefined
            }
            recordingUnavailable={updates.isInstalling}
            recordingUnavailableReason={t("app.recordingUnavailable")}
            isPaused={isPaused}
            duration={duration}
            audioMode={audioMode}
            audioWarning={recordingState.audioWarning}
            analyserRef={capture.analyserRef}
            onToggleRecord={toggleRecording}
            onPauseRecord={recorder.pauseRecording}
            onResumeRecord={recorder.resumeRecording}
            onOpenAudioSettings={() => settingsDialog.show("recording")}
            onOpenCommandPalette={() => setPaletteOpen(true)}
            testCall={onboarding.testRunning}
          />
          {onboarding.view}
          <WikiTrustDialog />
          <CommandPalette
            open={paletteOpen}
            isRecording={isRecording}
            recordingUnavailable={updates.isInstalling}
            unavailableReason={t("app.recordingUnavailable")}
            recordings={recordings}
            onClose={() => setPaletteOpen(false)}
            onToggleRecording={toggleRecording}
            onSelectRecording={selectRecording}
            onOpenSettings={() => settingsDialog.show()}
            onToggleWidget={() => appApi.toggleWidget().catch(() => {})}
            onOpenFolder={() => appApi.openRecordingsFolder().catch(() => {})}
          />
          {settingsShown && (
            <Suspense fallback={null}>
              <SettingsDialog
                open={settingsDialog.open}
                section={settingsDialog.section}
                onSectionChange={settingsDialog.setSection}
                onClose={settingsDialog.close}
                version={version}
                transcription={
                  <Suspense fallback={null}>
                    <TranscriptionSection
                      effective={effective}
                      credits={credits.snapshot}
                      purchase={credits.purchase}
                      purchasePending={credits.purchasePending}
                    />
                  </Suspense>
                }
                knowledge={
                  <Suspense fallback={null}>
                    <KnowledgeWorkspace
                      projects={wiki.projects}
                      protectedProjectId={wiki.activeId}
                      startRefresh={wiki.store.startRefresh}
                      deliver={wiki.store.deliver}
                      onTry={(id) => {
                        settingsDialog.close();
                        wiki.store.tryWiki(id);
                      }}
                    />
                  </Suspense>
                }
                coachCredits={credits.snapshot}
                captureInUse={updateState.captureBusy || isRecording}
                onRunOnboarding={onboarding.runAgain}
                updates={{
                  controller: updates,
                  captureBusy: updateState.captureBusy || isRecording,
                  captureReleasePending: lockState.captureReleasePending,
                  captureAbortPending: lockState.captureAbortPending,
                  onRetryCaptureRelease: () => void session.flows.releaseStuckLock(),
                }}
              />
            </Suspense>
          )}
          {summary.dialog}
          <NotificationStack notifications={notifications} onClose={removeNotification} />
          {importer.fileInput}
        </div>
      </NotifyProvider>
    </SettingsProvider>
  );
}
