import type { ReactNode } from "react";
import { useSettings } from "../library/settingsStore";
import { SectionHeader } from "../shell/settings/layout";
import { EnginePanel } from "./EnginePanel";

type Providers = Record<string, Record<string, unknown>>;

/** The local service's model as stored in the Zazaduzud settings, or nothing. */
export function localModelOf(aiCoach: Record<string, unknown> | undefined): string | null {
  const providers = (aiCoach?.providers ?? {}) as Providers;
  const model = providers.local?.model;
  return typeof model === "string" && model.trim() ? model : null;
}

/**
 * The Zazaduzud section while its provider picker is not there: the built-in
 * engine's panel, writing the chosen model into the local service's settings.
 */
export function EngineSettingsSection({ title, children }: { title: string; children?: ReactNode }) {
  const { settings, updateGroup } = useSettings();
  const aiCoach = settings.aiCoach;
  const chooseModel = (model: string) => {
    const providers = ((aiCoach?.providers ?? {}) as Providers) || {};
    updateGroup("aiCoach", { providers: { ...providers, local: { ...(providers.local ?? {}), model } } });
  };
  return (
    <>
      <SectionHeader title={title} />
      {children}
      <EnginePanel preferredModel={localModelOf(aiCoach)} onModelChange={chooseModel} />
    </>
  );
}
