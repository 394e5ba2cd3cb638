import { useEffect, useRef } from "react";
import type { Settings } from "../library/settingsStore";
import { ragApi } from "./knowledgeApi";
import { useProjectListStore } from "./projectListStore";

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

export interface WikiChoiceOptions {
  settings: Settings;
  openCoachSettings(): void;
  /** Opens the Zazaduzud's consultation on a wiki tried from the workspace. */
  openConsultation(wikiId: string): void;
}

/**
 * The main window's wikis: the list, the one chosen for the next recording and the one the
 * recording in progress uses. The list is read once at start and again when a wiki is made.
 */
export function useWikiChoice(o: WikiChoiceOptions) {
  const latest = useRef(o);
  latest.current = o;
  const { store, state } = useProjectListStore({
    listProjects: ragApi.ragListProjects,
    coachEnabled: () => group(latest.current.settings.aiCoach).enabled === true,
    openCoachSettings: () => latest.current.openCoachSettings(),
    openConsultation: (id) => latest.current.openConsultation(id),
  });

  useEffect(() => {
    void store.load();
  }, [store]);

  const { projects, selectedId, activeId, consultationId } = state;
  return {
    store,
    state,
    projects,
    selectedId,
    activeId,
    consultationId,
    activeProject: projects.find((p) => p.id === activeId) ?? null,
    /** The wiki of the folder chosen for the next recording, when it is listed and none records. */
    followFolder: (projectId: string | null | undefined, isRecording: boolean) => {
      if (projectId && !isRecording && projects.some((p) => p.id === projectId)) store.choose(projectId);
    },
    /** A wiki the setup prepared: the list is read again, then the wiki is chosen. */
    choosePrepared: (id: string) => {
      void store.load().then(() => store.choose(id));
    },
  };
}

export type WikiChoice = ReturnType<typeof useWikiChoice>;
