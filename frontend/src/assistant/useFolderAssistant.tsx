import { useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { appApi, type Folder, type Recording } from "../ipc";
import type { Settings } from "../library/settingsStore";
import type { NotificationType } from "../shell/notifications";
import { writingApi } from "../writing/writingApi";
import { assistantApi } from "./assistantApi";
import { AssistantButton, AssistantDialog, SuggestionBanner } from "./AssistantViews";
import { assistantAvailable, FolderAssistant } from "./folderAssistant";

export interface FolderAssistantOptions {
  settings: Settings;
  folders: Folder[];
  recordings: Recording[];
  reloadFolders(): Promise<void>;
  reloadRecordings(): Promise<void>;
  setRecordingFolder(recordingId: string, folderId: string): void;
  notify(message: string, type: NotificationType): void;
  refreshCredits(): unknown;
  openCoachSettings(): void;
}

export interface FolderAssistantView {
  assistant: FolderAssistant;
  /** The first waiting suggestion, for under the project tree. */
  suggestionBanner: ReactNode;
  /** The header button and, while open, the organise dialog. */
  button: ReactNode;
}

/** The main window's folder assistant, reading the screen's state at the moment it acts. */
export function useFolderAssistant(options: FolderAssistantOptions): FolderAssistantView {
  const latest = useRef(options);
  latest.current = options;
  const [assistant] = useState(
    () =>
      new FolderAssistant({
        settings: () => latest.current.settings,
        folders: () => latest.current.folders,
        recordings: () => latest.current.recordings,
        suggestRecordingFolder: assistantApi.suggestRecordingFolder,
        assistantOrganize: assistantApi.assistantOrganize,
        engineStatus: writingApi.engineStatus,
        engineStart: writingApi.engineStart,
        apiKeyHas: writingApi.apiKeyHas,
        folderCreate: (name, parentId) => appApi.folderCreate(name, parentId, null, null),
        recordingsMove: appApi.recordingsMove,
        reloadFolders: () => latest.current.reloadFolders(),
        reloadRecordings: () => latest.current.reloadRecordings(),
        setRecordingFolder: (id, folderId) => latest.current.setRecordingFolder(id, folderId),
        notify: (message, type) => latest.current.notify(message, type),
        refreshCredits: () => latest.current.refreshCredits(),
      }),
  );
  const queue = useSyncExternalStore(assistant.subscribe, assistant.getSnapshot);
  const [dialogOpen, setDialogOpen] = useState(false);
  const first = queue[0];

  return {
    assistant,
    suggestionBanner: first ? (
      <SuggestionBanner
        pending={first}
        recordings={options.recordings}
        onAccept={() => void assistant.accept()}
        onDismiss={() => assistant.dismiss()}
      />
    ) : null,
    button: (
      <>
        <AssistantButton
          available={assistantAvailable(options.settings)}
          onRun={() => setDialogOpen(true)}
          onNeedsSetup={() => latest.current.openCoachSettings()}
        />
        {dialogOpen && <AssistantDialog onClose={() => setDialogOpen(false)} run={(request) => assistant.organize(request)} />}
      </>
    ),
  };
}
