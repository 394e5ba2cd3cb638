import { invoke, listen, type UnlistenFn } from "../ipc";

// The knowledge base's commands, one wrapper per command named after it in
// camelCase, and the records they answer with. Each rejects with the core's
// error text unchanged; the screens show it as it is.

export interface RagProject {
  id: string;
  name: string;
  color: string | null;
  prompt: string | null;
  documentCount: number;
  /** Of those, the ones a search reaches (all of them fail while the search model is missing). */
  indexedDocumentCount?: number;
  /** Files of its linked folders that could not become documents yet (none of them indexed). */
  waitingFileCount?: number;
  chunkCount: number;
}

export interface RagDocument {
  id: string;
  name: string;
  status: string;
  chunkCount: number;
  originalSourcePath: string | null;
  error: string | null;
  /** "demo" for the samples the demo wiki came with; null for the user's own documents. */
  origin?: string | null;
}

export interface RagLinkedFolder {
  id: string;
  projectId?: string;
  path: string;
  /** "watching", "indexing", "unavailable" or "error". */
  status: string;
  lastSyncedAt: string | null;
  lastError: string | null;
  documentCount: number;
  /** Supported files the last sync listed, failed ones included. */
  fileCount?: number;
  errorCount: number;
  /** The documents the folder holds and its files waiting to become one: what "of" counts. */
  totalCount?: number;
  /** What the last error is about, for the screen's words: see `folderErrors`. */
  errorCode?: string | null;
}

export interface RagImportResult {
  sourcePath: string;
  document?: RagDocument | null;
  error: string | null;
}

export interface RagDirectoryImport {
  discoveredCount: number;
  importedCount: number;
  errorCount: number;
  results: RagImportResult[];
}

export interface RagRefreshReport {
  refreshed: number;
  unchanged: number;
  unavailable: number;
  errors: number;
  /** Documents with no original file to follow (sent from a browser tab, the demo's samples). */
  withoutOriginal?: number;
}

export interface RagSearchHit {
  chunkId: string;
  documentName: string;
  score: number;
  text: string;
}

export interface RagTestQueryResult {
  hits: RagSearchHit[];
  context: string;
}

export interface CreateProjectInput {
  name: string;
  color?: string | null;
  prompt?: string | null;
}

/** The id and only the fields that change. */
export interface UpdateProjectInput {
  id: string;
  name?: string;
  color?: string;
  prompt?: string;
}

export const FOLDERS_CHANGED = "rag:folders-changed";

export interface SearchModelDownload {
  state: "absent" | "downloading" | "ready" | "failed";
  downloaded: number;
  total: number;
  error?: string;
}

export const ragApi = {
  ragListProjects: () => invoke<RagProject[]>("rag_list_projects"),
  ragCreateProject: (input: CreateProjectInput) => invoke<RagProject>("rag_create_project", { input }),
  ragUpdateProject: (input: UpdateProjectInput) => invoke<RagProject>("rag_update_project", { input }),
  ragDeleteProject: (id: string) => invoke<null>("rag_delete_project", { id }),
  ragStatus: (projectId: string | null = null) => invoke<unknown>("rag_status", { projectId }),
  /** Where the search model's first download stands (also sent as "rag:model-progress"). */
  ragModelStatus: () => invoke<SearchModelDownload>("rag_model_status"),
  ragListDocuments: (projectId: string) => invoke<RagDocument[]>("rag_list_documents", { projectId }),
  ragImportDocument: (projectId: string, sourcePath: string) =>
    invoke<RagDocument>("rag_import_document", { projectId, sourcePath }),
  ragImportDocuments: (projectId: string, sourcePaths: string[]) =>
    invoke<RagImportResult[]>("rag_import_documents", { projectId, sourcePaths }),
  /** A document the page holds itself (a browser tab has no system dialog): its bytes and name. */
  ragImportUpload: (projectId: string, bytes: ArrayBuffer, fileName: string) =>
    invoke<RagDocument>("rag_import_upload", undefined, {
      body: bytes,
      headers: { "x-project-id": encodeURIComponent(projectId), "x-file-name": encodeURIComponent(fileName) },
    }),
  ragImportDirectory: (projectId: string, directoryPath: string) =>
    invoke<RagDirectoryImport>("rag_import_directory", { projectId, directoryPath }),
  ragReindexDocument: (documentId: string) => invoke<RagDocument>("rag_reindex_document", { documentId }),
  ragRefreshImported: (projectId: string) => invoke<RagRefreshReport>("rag_refresh_imported", { projectId }),
  ragSearch: (projectId: string, query: string, limit: number | null = null) =>
    invoke<RagSearchHit[]>("rag_search", { projectId, query, limit }),
  ragTestQuery: (projectId: string, query: string) => invoke<RagTestQueryResult>("rag_test_query", { projectId, query }),
  ragListFolders: (projectId: string) => invoke<RagLinkedFolder[]>("rag_list_folders", { projectId }),
  ragLinkFolder: (projectId: string, directoryPath: string) =>
    invoke<RagLinkedFolder>("rag_link_folder", { projectId, directoryPath }),
  ragSyncFolder: (id: string) => invoke<RagLinkedFolder>("rag_sync_folder", { id }),
  ragUnlinkFolder: (id: string) => invoke<null>("rag_unlink_folder", { id }),
  ragCreateDemoProject: (locale: string) => invoke<RagProject>("rag_create_demo_project", { locale }),
  /** The wiki the Zazaduzud will search next (null: none): the core readies only that one. */
  ragChooseCoachProject: (projectId: string | null) => invoke<null>("rag_choose_coach_project", { projectId }),
};

export type RagApi = typeof ragApi;

/** Follows "rag:folders-changed"; resolves with the function that stops following. */
export function subscribeRagFolders(handler: (payload: { projectId: string }) => void): Promise<UnlistenFn> {
  return listen<{ projectId: string }>(FOLDERS_CHANGED, (e) => handler(e.payload));
}

export interface OpenDialogOptions {
  directory: boolean;
  multiple: boolean;
  filters?: { name: string; extensions: string[] }[];
}

/** The system's open dialog: the chosen paths, empty when cancelled. Rejects when no dialog can be shown. */
export async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  const chosen = await invoke<unknown>("plugin:dialog|open", { options });
  if (typeof chosen === "string") return [chosen];
  if (Array.isArray(chosen)) return chosen.filter((p): p is string => typeof p === "string");
  return [];
}
