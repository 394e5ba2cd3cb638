import { invoke, type KnowledgeProject } from "../ipc";
import type { WikiApi } from "./model";

// The knowledge-base commands the setup's wiki step calls, and the folder picker.

export const wikiApi: WikiApi = {
  createDemoProject: (locale) => invoke<KnowledgeProject>("rag_create_demo_project", { locale }),
  createProject: (name) => invoke<KnowledgeProject>("rag_create_project", { input: { name } }),
  linkFolder: (projectId, directoryPath) => invoke<unknown>("rag_link_folder", { projectId, directoryPath }),
  deleteProject: (id) => invoke<unknown>("rag_delete_project", { id }),
};

/**
 * The system's folder picker: the chosen folder, or null when the user cancelled.
 * Rejects when the host cannot show a dialog.
 */
export async function pickFolder(): Promise<string | null> {
  const chosen = await invoke<unknown>("plugin:dialog|open", { options: { multiple: false, directory: true } });
  if (typeof chosen === "string" && chosen !== "") return chosen;
  if (Array.isArray(chosen) && typeof chosen[0] === "string") return chosen[0];
  return null;
}
