import { openDialog, ragApi } from "../knowledge/knowledgeApi";
import type { WikiApi } from "./model";

// The knowledge-base commands the setup's wiki step calls, and the folder picker.

export const wikiApi: WikiApi = {
  createDemoProject: ragApi.ragCreateDemoProject,
  createProject: (name) => ragApi.ragCreateProject({ name }),
  linkFolder: ragApi.ragLinkFolder,
  deleteProject: ragApi.ragDeleteProject,
};

/**
 * The system's folder picker: the chosen folder, or null when the user cancelled.
 * Rejects when the host cannot show a dialog.
 */
export async function pickFolder(): Promise<string | null> {
  const [chosen] = await openDialog({ multiple: false, directory: true });
  return chosen ? chosen : null;
}
