import { invoke } from "../ipc/invoke";
import type { ProviderConfig } from "../writing/writingApi";

/** Where the assistant would file a recording: an existing project, or a new one to create. */
export interface FolderSuggestion {
  folderId: string | null;
  folderPath: string;
  newFolderName: string | null;
  parentId: string | null;
}

export interface OrganizeStep {
  tool: string;
  summary: string;
}

export interface OrganizeResult {
  message: string;
  steps: OrganizeStep[];
  changed: boolean;
}

// The folder assistant's commands; the core holds the database itself.
export const assistantApi = {
  suggestRecordingFolder: (providerCfg: ProviderConfig, recordingId: string) =>
    invoke<FolderSuggestion | null>("suggest_recording_folder", { providerCfg, recordingId }),
  assistantOrganize: (providerCfg: ProviderConfig, request: string) =>
    invoke<OrganizeResult>("assistant_organize", { providerCfg, request }),
};
