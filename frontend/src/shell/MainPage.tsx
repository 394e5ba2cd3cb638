import { Suspense, useCallback, useEffect, useRef, useState, type ChangeEvent } from "react";
import { useMeetingCoach } from "../coach/useMeetingCoach";
import { appApi, audioApi, listen, platform, type Recording } from "../ipc";
import { t, tp, useI18n } from "../i18n/i18n";
import { ragApi } from "../knowledge/knowledgeApi";
import { useProjectListStore } from "../knowledge/projectListStore";
import { WikiTrustDialog } from "../knowledge/WikiTrustDialog";
import { errorText, useFolderStore } from "../library/folderStore";
import { folderSubtreeIds, type FolderFilter } from "../library/folders";
import { PlaybackView } from "../library/PlaybackView";
import {
  DEFAULT_TRANSCRIPTION_STATE,
  SettingsProvider,
  str,
  transcriptionSettings,
  useSettingsLoader,
} from "../library/settingsStore";
import { Sidebar } from "../library/Sidebar";
import { DEFAULT_SUMMARY_TEMPLATE } from "../library/summaryTemplate";
import { serviceName } from "../library/transcribeFile";
import { retitleSource } from "../library/transcript";
import { addLogEntry, type NewLogEntry, type TranscriptionLogEntry } from "../library/transcriptionLog";
import { useSpeechActivity } from "../recording/analyserHooks";
import { LiveRecordingView } from "../recording/LiveRecordingView";
import { ReadyToRecordView } from "../recording/ReadyToRecordView";
import { RecordingDock } from "../recording/RecordingDock";
import { RecordingFlows, type FlowScreen } from "../recording/recordingFlows";
import { useRecordingController } from "../recording/useRecordingController";
import { Workspace } from "../recording/Workspace";
import { CloudDockSlot } from "../transcription/CloudTokenNotice";
import { CreditPill, CreditsBanner } from "../transcription/CreditsViews";
import { effectiveTranscription, transcribeAudio } from "../transcription/dispatch";
import { runTranscribeAction } from "../transcription/transcribeAction";
import { useCredits } from "../transcription/useCredits";
import { useLiveTranscription } from "../transcription/useLiveTranscription";
import { liveTranscriptionOn } from "../library/recordingSettingsModel";
import { deepgramKey as deepgramKeyStore, useDeepgramKey } from "../transcription/deepgramKey";
import { CommandPalette } from "./CommandPalette";
import { KnowledgeWorkspace, SettingsDialog, TranscriptionSection, useShownOnce } from "./lazyScreens";
import { NotificationStack, NotifyProvider, useNotificationList } from "./notifications";
import { COMPACT_LAYOUT_QUERY, useMediaQuery } from "./platformInfo";
import { useSettingsDialogState } from "./settings/sections";
import { useEscapeToReady } from "./useEscapeToReady";
import { TitleBar } from "./TitleBar";
import { useUpdates } from "./updates/useUpdates";
import { effectiveProvider, localModel } from "../writing/providers";
import { useFolderAssistant } from "../assistant/useFolderAssistant";
import { SummaryDialog } from "../writing/SummaryDialog";
import { useSummaryDialog } from "../writing/useSummaryDialog";
import { useOnboarding } from "../onboarding/useOnboarding";
import { testCallCoach } from "../onboarding/testCallCoach";
import { writingApi } from "../writing/writingApi";

const AUDIO_EXTENSIONS = ["mp3", "ogg", "oga", "opus", "wav", "m4a", "mp4", "aac", "flac", "webm"];

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

/** The main window: title bar, palette, the library beside the workspace, and the notices. */
export function MainPage() {
  const { locale, setLocale } = useI18n();
  const { notifications, showNotification, removeNotification } = useNotificationList();
  const settingsStore = useSettingsLoader();
  const { settings } = settingsStore;
  const compact = useMediaQuery(COMPACT_LAYOUT_QUERY);
  const [userCollapsed, setUserCollapsed] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [version, setVersion] = useState("");
  const deepgramKey = useDeepgramKey();
  const [recordings, setRecordings] = useState<Recording[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const openConsultation = useRef<((wikiId: string) => void) | null>(null);
  // The wikis, the one chosen for the next recording and the one the recording in progress uses.
  const { store: wikis, state: wikiState } = useProjectListStore({
    listProjects: ragApi.ragListProjects,
    coachEnabled: () => group(latest.current.settings.aiCoach).enabled === true,
    openCoachSettings: () => settingsDialog.show("coach"),
    openConsultation: (id) => openConsultation.current?.(id),
  });
  const { projects: knowledgeProjects, selectedId: selectedProjectId, activeId: activeProjectId } = wikiState;
  const [transcriptionState, setTranscriptionState] = useState<Group>(DEFAULT_TRANSCRIPTION_STATE);
  const [filter, setFilter] = useState<FolderFilter>("all");
  const [recordFolderId, setRecordFolderId] = useState<string | null>(null);
  const [log, setLog] = useState<TranscriptionLogEntry[]>([]);
  const [transcribing, setTranscribing] = useState(false);
  const [retitling, setRetitling] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const capture = useRecordingController();
  const { recordingState, recorder } = capture;
  const { isRecording, isPaused, duration, audioMode } = recordingState;

  // One transcription choice for live text and files; the cloud's credits while it is in use.
  const effective = effectiveTranscription(transcriptionState, settings.transcription, deepgramKey);
  const appendLog = useCallback((entry: NewLogEntry) => setLog((current) => addLogEntry(current, entry)), []);
  const credits = useCredits({
    provider: effective.provider,
    coachUsesCloud: group(settings.aiCoach).provider === "parlova-cloud",
    isRecording,
    notify: showNotification,
  });
  const liveText = useLiveTranscription({
    effective,
    log: appendLog,
    notify: showNotification,
    credits: credits.store,
    enabled: liveTranscriptionOn(group(settings.recording)),
  });

  // The recording flow reserves and gives back the capture through `captureLock`.
  const { controller: updates, state: updateState, lock: captureLock, lockState } = useUpdates(showNotification, isRecording);
  const settingsDialog = useSettingsDialogState();
  const summary = useSummaryDialog({
    settings: () => latest.current.settings,
    generateMeetingSummary: writingApi.generateMeetingSummary,
    updateRecordingTranscription: appApi.updateRecordingTranscription,
    transcribe: (r) => transcribeForSummary(r),
    replaceRecording: (r) => setRecordings((list) => list.map((x) => (x.id === r.id ? r : x))),
    notify: showNotification,
    engineStatus: writingApi.engineStatus,
    engineStart: writingApi.engineStart,
    apiKeyHas: writingApi.apiKeyHas,
    transcribesInCloud: () => provider === "cloud",
  });

  useEffect(() => summary.controller.follow(recordings), [summary.controller, recordings]);

  // When the coach arrives it reads these: the session's start and the last time speech was heard.
  const speech = useSpeechActivity(capture.analyserRef, isRecording && !isPaused);
  const coachSession = useRef({ startedAt: 0, lastSpeechAtRef: speech.lastSpeechAtRef });
  const meetingCoach = useRef<{ clear: () => void } | null>(null);

  // What the flows change on this screen, read at the moment they run.
  const latest = useRef({ settings, recordFolderId, selectedProjectId });
  latest.current = { settings, recordFolderId, selectedProjectId };
  const screen = useRef<FlowScreen>(null!);
  const openSessionsSaved = useRef<Promise<void>>(Promise.resolve());
  screen.current = {
    beginSession: () => {
      setSelectedId(null);
      wikis.beginRecording();
      coachSession.current.startedAt = performance.now();
      appApi.broadcastCoachSuggestions([]).catch(() => {});
      meetingCoach.current?.clear();
    },
    endSession: () => wikis.endRecording(),
    showSaved: (saved) => {
      setRecordings((list) => [saved, ...list.filter((r) => r.id !== saved.id)]);
      setSelectedId(saved.id);
    },
    replaceRecording: (updated) => setRecordings((list) => list.map((r) => (r.id === updated.id ? updated : r))),
    offerSummary: (saved) => summary.controller.offerAfterStop(saved),
    suggestFolder: (saved, folderId) => void folderAssistant.assistant.suggestAfterSave(saved, folderId ?? saved.folderId ?? null),
  };
  const [flows] = useState(
    () =>
      new RecordingFlows({
        recorder,
        lock: captureLock,
        ready: () => openSessionsSaved.current,
        api: {
          finalizeRecording: audioApi.finalizeRecording,
          abortRecording: appApi.abortRecording,
          updateRecordingTranscription: appApi.updateRecordingTranscription,
          updateRecordingUtterances: appApi.updateRecordingUtterances,
          suggestTitleFromTranscript: appApi.suggestTitleFromTranscript,
          renameRecording: appApi.renameRecording,
          sendRecordingWebhook: appApi.sendRecordingWebhook,
        },
        live: liveText.live,
        screen: {
          beginSession: () => screen.current.beginSession(),
          endSession: () => screen.current.endSession(),
          showSaved: (r) => screen.current.showSaved(r),
          replaceRecording: (r) => screen.current.replaceRecording(r),
          offerSummary: (r) => screen.current.offerSummary(r),
          suggestFolder: (r, folderId) => screen.current.suggestFolder(r, folderId),
        },
        settings: () => latest.current.settings,
        recordFolderId: () => latest.current.recordFolderId,
        notify: showNotification,
      }),
  );
  // The setup's test call owns the capture while it runs: no toggle may save it.
  const testCallRunning = useRef(false);
  const toggleRecording = useCallback(() => {
    if (!testCallRunning.current) void flows.toggle();
  }, [flows]);
  const stopRecording = useCallback(() => void flows.stopRecordingFlow(), [flows]);
  const cancelRecording = useCallback(() => void flows.cancelRecordingFlow(), [flows]);

  // The widget follows every change; once a capture has ended the install button may come back.
  useEffect(() => {
    captureLock.publishRecordingState({ isRecording, isPaused, duration, audio: audioMode }).catch(() => {});
  }, [captureLock, isRecording, isPaused, duration, audioMode]);

  // Every source lost, or the file refused a block: keep what was recorded.
  useEffect(() => {
    if (isRecording && audioMode === "none") {
      if (testCallRunning.current) {
        onboardingRef.current?.stopTest();
        return;
      }
      flows.stopRecordingFlow().catch((err: unknown) => console.error("[recording] automatic stop failed:", err));
    }
  }, [flows, isRecording, audioMode]);

  // A failed listing is shown as such, never taken for an empty library.
  const [loadError, setLoadError] = useState<string | null>(null);
  const [unreadableCount, setUnreadableCount] = useState(0);
  const [recordingsSettled, setRecordingsSettled] = useState(false);
  const onboardingRef = useRef<{ stopTest: () => void } | null>(null);
  const reloadRecordings = useCallback(async () => {
    try {
      const list = await appApi.loadRecordings();
      setRecordings(Array.isArray(list) ? list : []);
      setLoadError(null);
    } catch (err) {
      console.warn("[app] could not load the recordings:", err);
      setLoadError(errorText(err));
      return;
    }
    appApi.unreadableRecordings().then(
      (rows) => setUnreadableCount(Array.isArray(rows) ? rows.length : 0),
      () => {},
    );
  }, []);

  const folderStore = useFolderStore({
    notify: showNotification,
    reloadRecordings,
    onRecordingsMoved: (ids, folderId) => {
      const moved = new Set(ids);
      setRecordings((list) => list.map((r) => (moved.has(r.id) ? { ...r, folderId } : r)));
    },
  });
  const { folders } = folderStore;
  const folderAssistant = useFolderAssistant({
    settings,
    folders,
    recordings,
    reloadFolders: folderStore.reload,
    reloadRecordings,
    setRecordingFolder: (id, folderId) => setRecordings((list) => list.map((r) => (r.id === id ? { ...r, folderId } : r))),
    notify: showNotification,
    refreshCredits: () => credits.store.refresh(),
    openCoachSettings: () => settingsDialog.show("coach"),
  });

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
    void deepgramKeyStore.load();
    // A session still open belongs to a page that went away (a reload during a recording):
    // it is saved first, so it shows in the list and a new recording can start at once.
    const saving = appApi
      .finalizeOpenSessions()
      .then(
        async (saved) => {
          if (!live || !Array.isArray(saved) || saved.length === 0) return;
          showNotification(t("lib.savedAfterReload"), "info");
          await captureLock.release().catch((err: unknown) => console.warn("[recording] lock release failed:", err));
        },
        (err: unknown) => console.warn("[recording] open sessions could not be saved:", err),
      )
      .then(() => {
        if (live) void reloadRecordings().then(() => live && setRecordingsSettled(true));
      });
    openSessionsSaved.current = saving.then(() => undefined);
    void wikis.load();
    appApi.getTranscriptionConfig().then(
      (doc) => {
        if (live && typeof doc === "object" && doc !== null && Object.keys(doc).length > 0) {
          setTranscriptionState((state) => ({ ...state, ...doc }));
        }
      },
      () => {},
    );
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

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let disposed = false;
    void listen("global-record-toggle", () => toggleRecording()).then((fn) => {
      if (disposed) fn();
      else unlisten = fn;
    });
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [toggleRecording]);

  // A deleted folder cannot receive the next recording.
  useEffect(() => {
    if (recordFolderId !== null && !folders.some((f) => f.id === recordFolderId)) setRecordFolderId(null);
  }, [folders, recordFolderId]);

  // ---- recordings ------------------------------------------------------------

  const replaceRecording = useCallback((updated: Recording) => {
    setRecordings((list) => list.map((r) => (r.id === updated.id ? updated : r)));
  }, []);

  const selectRecording = useCallback(
    (id: string) => {
      setSelectedId(id);
      const chosen = recordings.find((r) => r.id === id);
      if (!isRecording && chosen) summary.controller.onSelect(chosen);
    },
    [isRecording, recordings, summary.controller],
  );

  const deleteRecordings = async (ids: string[]) => {
    const deleted: string[] = [];
    let failed = false;
    for (const id of ids) {
      try {
        await appApi.deleteRecording(id);
        deleted.push(id);
      } catch {
        failed = true;
      }
    }
    const gone = new Set(deleted);
    setRecordings((list) => list.filter((r) => !gone.has(r.id)));
    setSelectedId((id) => (id !== null && gone.has(id) ? null : id));
    if (deleted.length > 0) showNotification(tp("fd.deletedToast", deleted.length), "info");
    if (failed) showNotification(t("app.toast.deleteFailed"), "error");
  };

  const deleteOne = async (id: string) => {
    try {
      await appApi.deleteRecording(id);
    } catch {
      showNotification(t("app.toast.deleteFailed"), "error");
      return;
    }
    setRecordings((list) => list.filter((r) => r.id !== id));
    setSelectedId((current) => (current === id ? null : current));
    showNotification(t("app.toast.recDeleted"), "info");
  };

  const rename = async (id: string, title: string) => {
    try {
      replaceRecording(await appApi.renameRecording(id, title));
    } catch (err) {
      showNotification(t("app.toast.renameFailed", { error: errorText(err) }), "error");
    }
  };

  const inForce = transcriptionSettings(transcriptionState, settings);
  const provider = effective.provider;
  const coach = group(settings.aiCoach);
  const zazaduzud = useMeetingCoach({
    coach,
    isRecording,
    isPaused,
    sessionStartedAt: () => coachSession.current.startedAt,
    finalTranscript: liveText.view.finalTranscript,
    utterances: liveText.view.utterances,
    projects: knowledgeProjects,
    activeProject: knowledgeProjects.find((p) => p.id === activeProjectId) ?? null,
    selectedProjectId,
    onSelectProject: wikis.choose,
    credits: credits.store,
    creditsSnapshot: credits.snapshot,
    notify: showNotification,
    knowledgeOpen: wikiState.workspaceOpen,
  });
  meetingCoach.current = zazaduzud.driver;
  openConsultation.current = (id) => {
    wikis.closeWorkspace();
    // The consultation takes the workspace: an open recording would hide it.
    if (!isRecording) setSelectedId(null);
    zazaduzud.startConsultation(id);
  };

  const logEntry = (entry: NewLogEntry) => setLog((current) => addLogEntry(current, entry));

  const transcribe = (recording: Recording) =>
    runTranscribeAction(recording, {
      effective,
      log: logEntry,
      notify: showNotification,
      updateRecordingTranscription: appApi.updateRecordingTranscription,
      replaceRecording,
      setTranscribing,
      suggestFolder: (r) => screen.current.suggestFolder(r),
      markExhausted: () => credits.store.markExhausted(),
      markPaused: () => credits.store.markPaused(),
      refreshCredits: () => void credits.store.refresh(),
    });

  const transcribeForSummary = (recording: Recording) => transcribeAudio(recording.filePath, effective);

  const retitle = async (recording: Recording) => {
    const source = retitleSource(recording);
    if (source === "") return;
    setRetitling(true);
    try {
      const title = await appApi.suggestTitleFromTranscript(source, localModel(coach), effectiveProvider(coach) === "parlova-cloud");
      if (typeof title === "string" && title.length >= 3) replaceRecording(await appApi.renameRecording(recording.id, title));
    } catch (err) {
      showNotification(t("app.toast.retitleFailed", { error: errorText(err) }), "error");
    } finally {
      setRetitling(false);
    }
  };

  const finishImport = async (importing: Promise<Recording>) => {
    showNotification("Importando audio…", "info");
    let recording: Recording;
    try {
      recording = await importing;
    } catch (err) {
      showNotification(t("app.toast.importFailed", { error: errorText(err) }), "error");
      return;
    }
    setRecordings((list) => [recording, ...list.filter((r) => r.id !== recording.id)]);
    setSelectedId(recording.id);
    showNotification("Audio importado", "success");
    if (inForce.autoTranscribe === true) void transcribe(recording);
  };

  const importAudio = async () => {
    let path: string | null;
    try {
      path = await platform.openFileDialog([{ name: "Audio", extensions: AUDIO_EXTENSIONS }]);
    } catch {
      // No system dialog (a headless core): the page's own file chooser instead.
      fileInput.current?.click();
      return;
    }
    if (path) await finishImport(appApi.importAudioFile(path));
  };

  const onFileChosen = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    await finishImport(file.arrayBuffer().then((bytes) => appApi.importAudioUpload(bytes, file.name)));
  };

  // ---- folders ---------------------------------------------------------------

  // The folder for the next recording; its wiki, if it has one, becomes the coach's.
  const chooseRecordFolder = (folderId: string | null) => {
    setRecordFolderId(folderId);
    const project = folders.find((f) => f.id === folderId)?.knowledgeProjectId;
    if (project && !isRecording && knowledgeProjects.some((p) => p.id === project)) wikis.choose(project);
  };

  const changeFilter = (next: FolderFilter) => {
    setFilter(next);
    if (typeof next !== "string") chooseRecordFolder(next.folderId);
  };

  const deleteFolder = async (id: string) => {
    const before = folders;
    const removed = await folderStore.remove(id);
    if (!removed) return;
    const parent = removed.parentId !== null && before.some((f) => f.id === removed.parentId) ? removed.parentId : null;
    setFilter((current) => {
      if (typeof current === "string" || !folderSubtreeIds(before, id).has(current.folderId)) return current;
      return parent === null ? "all" : { folderId: parent };
    });
    setRecordFolderId((current) => (current === id ? parent : current));
  };

  // ---- first-run setup -------------------------------------------------------

  const onboarding = useOnboarding({
    store: settingsStore,
    recordingsSettled,
    listingFailed: loadError !== null,
    recordingCount: recordings.length,
    provider,
    credits: credits.snapshot,
    projects: knowledgeProjects,
    isRecording,
    captureBusy: updateState.captureBusy || isRecording,
    ownKeyAvailable: deepgramKey.trim() !== "",
    recording: {
      start: () => flows.startRecordingFlow(),
      cancel: () => flows.cancelRecordingFlow(true),
      finalTranscript: () => liveText.live.finalTranscript(),
      utterances: () => liveText.live.utterances(),
      failure: liveText.failure,
    },
    onWiki: (wiki) => {
      void wikis.load().then(() => wikis.choose(wiki.project.id));
    },
    coach: testCallCoach(zazaduzud.driver, coach),
    openSettings: (section) => settingsDialog.show(section),
    closeSettings: settingsDialog.close,
  });
  onboardingRef.current = onboarding;
  testCallRunning.current = onboarding.testRunning;

  // ---- layout ----------------------------------------------------------------

  const selected = recordings.find((r) => r.id === selectedId) ?? null;
  useEscapeToReady(selected !== null, () => setSelectedId(null));
  const activeProject = knowledgeProjects.find((p) => p.id === activeProjectId) ?? null;
  const collapsed = compact || userCollapsed;
  // The settings dialog keeps what it holds (the microphone choice) while closed, so once
  // opened it stays mounted.
  const settingsShown = useShownOnce(settingsDialog.open);
  const summaryTemplate = str(group(settings.meetingSummary).executivePromptTemplate, DEFAULT_SUMMARY_TEMPLATE);

  const folderPanel = {
      folders,
      knowledgeProjects,
      filter,
      onFilterChange: changeFilter,
      onCreate: (d: Parameters<typeof folderStore.create>[0]) => void folderStore.create(d),
      onUpdate: (id: string, d: Parameters<typeof folderStore.create>[0]) => void folderStore.update(id, d),
      onDelete: (id: string) => void deleteFolder(id),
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
              selectedId={selectedId}
              onSelect={(id) => (id === selectedId ? setSelectedId(null) : selectRecording(id))}
              onDeleteRecordings={(ids) => void deleteRecordings(ids)}
              onImportAudio={() => void importAudio()}
              onOpenKnowledge={wikis.openWorkspace}
              knowledgeOpen={wikiState.workspaceOpen}
              collapsed={collapsed}
              collapseLocked={compact}
              onToggleCollapse={() => setUserCollapsed((c) => !c)}
              folderPanel={folderPanel}
              loadError={loadError}
              onRetryLoad={() => void reloadRecordings()}
              unreadableCount={unreadableCount}
            />
            <Workspace
              isRecording={isRecording}
              isPaused={isPaused}
              duration={duration}
              activeWikiName={activeProject?.name ?? null}
              hasSelection={selected !== null}
              controlsInDock
              onBackToLive={() => setSelectedId(null)}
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
                  transcriptionLogs={log}
                  coachSlot={zazaduzud.panel}
                  coachState={zazaduzud.panelState}
                />
              }
              consultation={zazaduzud.consultationView}
              ready={zazaduzud.besidePanel(
                <ReadyToRecordView
                  onRecord={toggleRecording}
                  projects={knowledgeProjects}
                  selectedProjectId={selectedProjectId}
                  onProjectChange={wikis.choose}
                  onManageKnowledge={wikis.openWorkspace}
                  folders={folders}
                  recordFolderId={recordFolderId}
                  onRecordFolderChange={chooseRecordFolder}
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
                wikiState.workspaceOpen ? (
                  <Suspense fallback={null}>
                    <KnowledgeWorkspace
                      projects={knowledgeProjects}
                      initialProjectId={activeProjectId ?? selectedProjectId}
                      protectedProjectId={activeProjectId}
                      startRefresh={wikis.startRefresh}
                      deliver={wikis.deliver}
                      onTry={wikis.tryWiki}
                      onClose={wikis.closeWorkspace}
                    />
                  </Suspense>
                ) : undefined
              }
              playback={
                selected && (
                  <PlaybackView
                    key={selected.id}
                    recording={selected}
                    log={log}
                    transcribing={transcribing}
                    retitling={retitling}
                    summaryTemplate={summaryTemplate}
                    serviceName={serviceName(provider)}
                    onDelete={(id) => void deleteOne(id)}
                    onTranscribe={(r) => void transcribe(r)}
                    onRename={(id, title) => void rename(id, title)}
                    onRetitle={(r) => void retitle(r)}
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
                <CloudDockSlot>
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
                      projects={knowledgeProjects}
                      protectedProjectId={activeProjectId}
                      startRefresh={wikis.startRefresh}
                      deliver={wikis.deliver}
                      onTry={(id) => {
                        settingsDialog.close();
                        wikis.tryWiki(id);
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
                  onRetryCaptureRelease: () => void flows.releaseStuckLock(),
                }}
              />
            </Suspense>
          )}
          <SummaryDialog
            state={summary.state}
            onClose={summary.controller.close}
            onGenerate={() => summary.state.recording && void summary.controller.request(summary.state.recording)}
          />
          <NotificationStack notifications={notifications} onClose={removeNotification} />
          <input
            ref={fileInput}
            type="file"
            hidden
            accept={AUDIO_EXTENSIONS.map((ext) => `.${ext}`).join(",")}
            data-testid="import-file"
            onChange={(e) => void onFileChosen(e)}
          />
        </div>
      </NotifyProvider>
    </SettingsProvider>
  );
}
