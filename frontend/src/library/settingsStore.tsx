import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { appApi } from "../ipc";
import { withLiveTranscriptionInForce } from "./recordingSettingsModel";
import { createSaveQueue } from "./saveQueue";
import { DEFAULT_SUMMARY_TEMPLATE } from "./summaryTemplate";

// The settings of the main window: appConfig merged group by group over the
// front end's defaults, and saved whole on every change.

export type Settings = Record<string, Record<string, unknown>>;

export const DEFAULT_SETTINGS: Settings = {
  transcription: {
    enabled: true,
    language: "en",
    modelType: "deepgram",
    selectedModel: "nova-3",
    autoTranscribe: true,
    webhookEnabled: false,
  },
  recording: { saveRecording: true, autoTranscribe: true, webhookEnabled: false },
  naming: { auto: true, llmEnabled: false },
  appearance: { theme: "auto" },
  aiCoach: {
    enabled: false,
    ragEnabled: true,
    responseMode: "bullets",
    provider: "ollama",
    providers: {},
    minIntervalMs: 4000,
    silenceMs: 800,
    windowSec: 90,
    temperature: 0.35,
    timeoutMs: 30000,
    automatic: true,
    jev: { model: "jev-1.13.0", timeoutMs: 6000, minActionProbability: 0.8 },
  },
  meetingSummary: { enabledPromptOnStop: true, executivePromptTemplate: DEFAULT_SUMMARY_TEMPLATE },
};

/** The transcription state before transcriptionConfig.json is read. */
export const DEFAULT_TRANSCRIPTION_STATE: Record<string, unknown> = {
  enabled: true,
  language: "en",
  modelType: "deepgram",
  selectedModel: "nova-3",
  autoTranscribe: true,
  webhookEnabled: false,
  webhookUrl: "",
};

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Each group present in the document replaces the default group whole. */
export function mergeSettings(defaults: Settings, loaded: unknown): Settings {
  if (!isObject(loaded)) return defaults;
  const merged: Settings = { ...defaults };
  for (const [group, value] of Object.entries(loaded)) merged[group] = value as Record<string, unknown>;
  return merged;
}

export interface SettingsStore {
  settings: Settings;
  loading: boolean;
  loadFailed: boolean;
  /** Where an unreadable settings file was kept when the first save replaced it (once). */
  movedAside: string | null;
  /** Replaces the keys given in one group, keeping the group's other keys. */
  updateGroup: (group: string, changes: Record<string, unknown>, defaults?: Record<string, unknown>) => void;
}

export function useSettingsLoader(): SettingsStore {
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [movedAside, setMovedAside] = useState<string | null>(null);
  const latest = useRef(settings);
  latest.current = settings;
  const [save] = useState(() =>
    createSaveQueue<Settings>(
      appApi.saveConfig,
      (err: unknown) => console.error("Failed to save config", err),
      (answer) => {
        const path = typeof answer === "object" && answer !== null ? (answer as { movedAside?: unknown }).movedAside : null;
        if (typeof path === "string") setMovedAside(path);
      },
    ),
  );

  useEffect(() => {
    let live = true;
    appApi.getConfig().then(
      (doc) => {
        if (!live) return;
        setSettings((current) => withLiveTranscriptionInForce(mergeSettings(current, doc)));
        setLoading(false);
      },
      () => {
        if (!live) return;
        setLoadFailed(true);
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const updateGroup = useCallback(
    (group: string, changes: Record<string, unknown>, defaults: Record<string, unknown> = {}) => {
      const current = latest.current;
      const next: Settings = { ...current, [group]: { ...defaults, ...(current[group] ?? {}), ...changes } };
      latest.current = next;
      setSettings(next);
      save(next);
    },
    [save],
  );

  return useMemo(
    () => ({ settings, loading, loadFailed, movedAside, updateGroup }),
    [settings, loading, loadFailed, movedAside, updateGroup],
  );
}

const SettingsContext = createContext<SettingsStore | null>(null);

export function SettingsProvider({ value, children }: { value: SettingsStore; children: ReactNode }) {
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsStore {
  const store = useContext(SettingsContext);
  if (!store) throw new Error("useSettings outside the main screen");
  return store;
}

/** The transcription settings in force: transcriptionConfig's state with appConfig's group over it. */
export function transcriptionSettings(transcriptionState: Record<string, unknown>, settings: Settings) {
  return { ...transcriptionState, ...(settings.transcription ?? {}) };
}

export function str(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}
