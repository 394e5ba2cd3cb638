import { invoke } from "../ipc/invoke";
import type { Recording } from "../ipc";

/** The provider configuration every language-model command receives as "providerCfg". */
export interface ProviderConfig {
  kind: string;
  url?: string;
  apiKey?: string;
  model?: string;
}

/** Tagged by "state": notInstalled, installed, or running with its port. */
export type EngineStatus =
  | { state: "notInstalled" }
  | { state: "installed"; models?: unknown[] }
  | { state: "running"; port: number; model?: string | null; models?: unknown[] };

// The writing features' commands, one method per command, named after it in camelCase.
export const writingApi = {
  generateMeetingSummary: (
    recordingId: string,
    providerCfg: ProviderConfig,
    promptTemplate: string,
    timeoutMs: number | null,
  ) => invoke<Recording>("generate_meeting_summary", { recordingId, providerCfg, promptTemplate, timeoutMs }),
  /** Keys go in and are tested for; the core fills them into requests itself. */
  apiKeySet: (choice: string, key: string) => invoke<null>("api_key_set", { choice, key }),
  apiKeyHas: (choice: string) => invoke<boolean>("api_key_has", { choice }),
  apiKeyDelete: (choice: string) => invoke<null>("api_key_delete", { choice }),
  /** "secret-service" (the desktop's key store), "file" (an owner-only file) or "file-fallback" (that file, the desktop's store given up). */
  apiKeyStoreKind: () => invoke<string>("api_key_store_kind"),
  aiCoachTestConnection: (providerCfg: ProviderConfig) => invoke<string>("ai_coach_test_connection", { providerCfg }),
  engineStatus: () => invoke<EngineStatus>("engine_status"),
  /** Starts the engine (or adopts one already listening); resolves with its port. */
  engineStart: () => invoke<number>("engine_start"),
};
