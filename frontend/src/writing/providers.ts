import { t } from "../i18n/i18n";
import type { ProviderConfig } from "./writingApi";
import { cloudAiMessage } from "../transcription/cloudErrors";

/** The local engine's model when none was chosen; also the title model. */
export const LOCAL_DEFAULT_MODEL = "qwen2.5:3b-instruct-q4_K_M";
export const DEEPSEEK_ORIGIN = "https://api.deepseek.com";

export interface ModelOption {
  value: string;
  label: string;
  hintKey: string;
}

export interface ProviderChoice {
  id: string;
  /** A fixed label, or the key of a translated one. */
  label: string;
  labelKey?: string;
  defaultUrl?: string;
  defaultModel?: string;
  needsKey: boolean;
  /** Takes a key when the server wants one, and works without (the user's own server). */
  optionalKey?: boolean;
  hintKey: string;
  models?: ModelOption[];
}

/** The choices of the picker, in its order. Ids are the core's kinds, except "local". */
export const PROVIDER_CATALOG: ProviderChoice[] = [
  { id: "parlova-cloud", label: "Parlova Cloud", defaultModel: "claude-haiku-5-5", needsKey: false, hintKey: "ai.hint.parlovaCloud" },
  { id: "local", label: "", labelKey: "ai.label.local", defaultModel: LOCAL_DEFAULT_MODEL, needsKey: false, hintKey: "ai.hint.local" },
  { id: "ollama", label: "Ollama (local)", defaultUrl: "http://localhost:11434", defaultModel: "qwen2.5:3b", needsKey: false, hintKey: "ai.hint.ollama" },
  { id: "openai", label: "OpenAI", defaultModel: "gpt-4o-mini", needsKey: true, hintKey: "ai.hint.openai" },
  { id: "anthropic", label: "Anthropic Claude", defaultModel: "claude-haiku-4-5", needsKey: true, hintKey: "ai.hint.anthropic" },
  { id: "gemini", label: "Google Gemini", defaultModel: "gemini-2.5-flash", needsKey: true, hintKey: "ai.hint.gemini" },
  { id: "mistral", label: "Mistral", defaultModel: "mistral-small-latest", needsKey: true, hintKey: "ai.hint.mistral" },
  {
    id: "deepseek",
    label: "DeepSeek",
    defaultUrl: DEEPSEEK_ORIGIN,
    defaultModel: "deepseek-flash",
    needsKey: true,
    hintKey: "ai.hint.deepseek",
    models: [
      { value: "deepseek-flash", label: "DeepSeek V4.1 Flash", hintKey: "ai.hint.deepseekFlash" },
      { value: "deepseek-v4-pro", label: "DeepSeek V4 Pro", hintKey: "ai.hint.deepseekPro" },
      { value: "deepseek-chat", label: "deepseek-chat (legacy)", hintKey: "ai.hint.deepseekChat" },
      { value: "deepseek-reasoner", label: "deepseek-reasoner (legacy)", hintKey: "ai.hint.deepseekReasoner" },
    ],
  },
  { id: "minimax", label: "MiniMax", defaultModel: "MiniMax-M2", needsKey: true, hintKey: "ai.hint.minimax" },
  { id: "openai-compat", label: "OpenAI-compatible (custom)", needsKey: false, optionalKey: true, hintKey: "ai.hint.compat" },
];

export function providerChoice(id: string): ProviderChoice | undefined {
  return PROVIDER_CATALOG.find((c) => c.id === id);
}

/** Whether the choice has a key field at all (needed, or optional). */
export function takesKey(choice: ProviderChoice | undefined): boolean {
  return choice !== undefined && (choice.needsKey || choice.optionalKey === true);
}

/**
 * Plain http to another computer: the server gets the request as typed, and the key, when
 * there is one, crosses the network unencrypted. Loopback addresses stay on this computer.
 */
export function sendsInTheClear(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return false;
  }
  if (parsed.protocol !== "http:") return false;
  const host = parsed.hostname.replace(/^\[|\]$/g, "").toLowerCase();
  if (host === "localhost" || host.endsWith(".localhost") || host === "::1") return false;
  return !/^127\.\d+\.\d+\.\d+$/.test(host);
}

export function choiceLabel(choice: ProviderChoice): string {
  return choice.labelKey ? t(choice.labelKey) : choice.label;
}

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Group) : {});
const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

/** The stored fields of one choice ({url?, model?, and an older document's apiKey}). */
export function choiceFields(coach: Group, id: string): Group {
  return group(group(coach.providers)[id]);
}

/**
 * The choice in force. A document that never had a choice (the default "ollama"
 * without fields) uses the cloud; a choice made in the picker stays.
 */
export function effectiveProvider(coach: Group): string {
  const stored = text(coach.provider) ?? "ollama";
  if (stored === "parlova-cloud") return stored;
  if (typeof coach.providerExplicit === "boolean") return coach.providerExplicit ? stored : "parlova-cloud";
  if (stored !== "ollama" || Object.keys(choiceFields(coach, stored)).length > 0) return stored;
  return "parlova-cloud";
}

/** The local engine's model: the one stored for "local", else the default. */
export function localModel(coach: Group): string {
  const model = text(choiceFields(coach, "local").model);
  return model !== undefined && model !== "" ? model : LOCAL_DEFAULT_MODEL;
}

/**
 * The configuration for the choice in force. Keys kept in the key store are not
 * put here: the core fills them in. `legacyKey` says whether an older document's
 * key (kept in the settings) may still be sent, i.e. the store holds none.
 */
export function providerConfigFor(coach: Group, port: number | null, legacyKey = true): ProviderConfig {
  const id = effectiveProvider(coach);
  const fields = choiceFields(coach, id);
  if (id === "local") {
    return { kind: "ollama", url: `http://127.0.0.1:${port ?? 11434}`, model: text(fields.model) ?? LOCAL_DEFAULT_MODEL };
  }
  const choice = providerChoice(id);
  const cfg: ProviderConfig = { kind: id };
  if (id === "parlova-cloud") return cfg;
  const url = text(fields.url) ?? choice?.defaultUrl;
  if (url !== undefined) cfg.url = url;
  const model = text(fields.model) ?? choice?.defaultModel;
  if (model !== undefined) cfg.model = model;
  const oldKey = text(fields.apiKey);
  if (legacyKey && oldKey !== undefined && takesKey(choice)) cfg.apiKey = oldKey;
  return cfg;
}

export interface ResolveDeps {
  engineStatus: () => Promise<{ state: string; port?: number }>;
  engineStart: () => Promise<number>;
  apiKeyHas: (choice: string) => Promise<boolean>;
}

/** The engine's port, starting an installed engine; fails when none is installed. */
export async function localEnginePort(deps: ResolveDeps): Promise<number> {
  const status = await deps.engineStatus();
  if (status.state === "running" && typeof status.port === "number") return status.port;
  if (status.state === "installed") return await deps.engineStart();
  throw new Error(t("app.err.engineNotInstalled"));
}

/**
 * `providerConfigFor` with what it needs looked up: the engine's port for
 * "local", whether the key store holds the choice's key. The cloud's device
 * token is filled in by the core.
 */
export async function resolveProviderConfig(coach: Group, deps: ResolveDeps): Promise<ProviderConfig> {
  const id = effectiveProvider(coach);
  const port = id === "local" ? await localEnginePort(deps) : null;
  const choice = providerChoice(id);
  let legacy = false;
  if (takesKey(choice) && text(choiceFields(coach, id).apiKey) !== undefined) {
    legacy = !(await deps.apiKeyHas(id).catch(() => false));
  }
  return providerConfigFor(coach, port, legacy);
}

/** The cloud error kind in a failure ("cloud_ai_error:<kind>") and its message, if any. */
export function cloudAiErrorOf(error: unknown): { kind: string; message: string } | null {
  const raw = error instanceof Error ? error.message : typeof error === "string" ? error : null;
  if (raw === null) return null;
  const match = /cloud_ai_error:([a-z_]+)/.exec(raw);
  if (!match) return null;
  const message = cloudAiMessage(match[1]!);
  return message !== null ? { kind: match[1]!, message } : null;
}

/** The message of a failure as it came (for logs and matching; screens read it with errorText). */
