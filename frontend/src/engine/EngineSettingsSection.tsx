import { useSettings } from "../library/settingsStore";
import { EnginePanel } from "./EnginePanel";

type Providers = Record<string, Record<string, unknown>>;

/** The local service's model as stored in the Zazaduzud settings, or nothing. */
export function localModelOf(aiCoach: Record<string, unknown> | undefined): string | null {
  const providers = (aiCoach?.providers ?? {}) as Providers;
  const model = providers.local?.model;
  return typeof model === "string" && model.trim() ? model : null;
}

/**
 * The built-in engine's panel as the Zazaduzud section shows it under the AI-service
 * selector while the local service is chosen: a model picked here is written into the
 * local service's settings.
 */
export function LocalEnginePanel() {
  const { settings, updateGroup } = useSettings();
  const aiCoach = settings.aiCoach;
  const chooseModel = (model: string) => {
    const providers = ((aiCoach?.providers ?? {}) as Providers) || {};
    updateGroup("aiCoach", { providers: { ...providers, local: { ...(providers.local ?? {}), model } } });
  };
  return <EnginePanel preferredModel={localModelOf(aiCoach)} onModelChange={chooseModel} />;
}
