import { invoke } from "../ipc";

// The local engine's commands and their wire types, as the core sends them.

export type EngineStatus =
  | { state: "notInstalled" }
  /** stoppedUnexpectedly: the engine Parlova started ended by itself. */
  | { state: "installed"; models: string[]; stoppedUnexpectedly?: boolean }
  /** startedByParlova false: an engine the user runs; Parlova only unloads its models, never ends it. */
  | { state: "running"; port: number; model: string | null; models: string[]; startedByParlova?: boolean };

/** The payload of "engine:progress" (kind "engine") and "engine:model-progress" (kind "model"). */
export interface EngineProgress {
  kind: string;
  label: string;
  downloaded: number;
  total: number;
}

export interface InstalledModel {
  name: string;
  sizeBytes: number;
  modifiedAt: string | null;
}

export interface BenchmarkResult {
  model: string;
  firstTokenMs: number;
  totalMs: number;
  tokenCount: number;
  tokensPerSec: number;
  output: string;
}

export type GpuMode = "gpu" | "partial" | "cpu" | "idle";

export interface RuntimeInfo {
  port: number;
  model: string | null;
  onGpu: boolean;
  gpuMode: GpuMode;
  gpuPercent: number;
  diagnostic: string;
  sizeVram: number;
  size: number;
}

export interface SystemInfo {
  totalRamMb: number;
  availableRamMb: number;
  vramMb: number;
  vramUsedMb: number;
  vramAvailableMb: number;
  gpuName: string | null;
  gpuActive: boolean | null;
  unifiedMemory: boolean;
  memoryKind: string;
}

export type FitKind = "gpu" | "gpuTight" | "cpu" | "cpuTight" | "tooBig";

export interface FitVerdict {
  verdict: FitKind;
  note: string;
}

export interface TagWithFit {
  paramsB: number | null;
  size: string;
  minRamMb: number;
  minVramMb: number;
  fit: FitVerdict;
}

export interface RankedRegistryEntry {
  name: string;
  summary: string | null;
  capabilities: string[];
  tags: { paramsB: number | null; size: string }[];
  pullCountDisplay: string | null;
  pullCount: number;
  tagsWithFit: TagWithFit[];
  bestTag: string | null;
  recommendationLabel: string;
  recommendationReason: string;
  sortScore: number;
}

export interface CatalogEntryWithFit {
  id: string;
  name: string;
  family: string;
  summary: string;
  sizeMb: number;
  minRamMb: number;
  minVramMb: number;
  coachFit: string;
  tags: string[];
  fit: FitVerdict;
}

/** The model the local engine uses when none is configured. */
export const DEFAULT_LOCAL_MODEL = "qwen2.5:3b-instruct-q4_K_M";

export const engineApi = {
  status: () => invoke<EngineStatus>("engine_status"),
  install: () => invoke<null>("engine_install"),
  /** The engine's port once it answers. */
  start: () => invoke<number>("engine_start"),
  stop: () => invoke<null>("engine_stop"),
  pullModel: (model: string) => invoke<null>("engine_pull_model", { model }),
  deleteModel: (model: string) => invoke<null>("engine_delete_model", { model }),
  setModel: (model: string) => invoke<null>("engine_set_model", { model }),
  warmup: (model: string) => invoke<null>("engine_warmup", { model }),
  installedModels: () => invoke<InstalledModel[]>("engine_installed_models"),
  benchmark: (model: string) => invoke<BenchmarkResult>("engine_benchmark", { model }),
  runtimeInfo: () => invoke<RuntimeInfo>("engine_runtime_info"),
  registry: (vramOverrideMb: number | null, forceRefresh: boolean) =>
    invoke<RankedRegistryEntry[]>("engine_registry", { vramOverrideMb, forceRefresh }),
  systemInfo: () => invoke<SystemInfo>("engine_system_info"),
  catalogWithFit: (vramOverrideMb: number | null = null) =>
    invoke<CatalogEntryWithFit[]>("engine_catalog_with_fit", { vramOverrideMb }),
};
