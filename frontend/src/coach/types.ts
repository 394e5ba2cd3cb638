import type { ProviderConfig } from "../writing/writingApi";

/** A ranked fragment of a knowledge project, as the core writes it. */
export interface RagSearchHit {
  chunkId: string;
  documentName: string;
  documentId?: string | null;
  chunkIndex?: number | null;
  sourcePath?: string | null;
  text: string;
  score: number;
}

export type CardStatus = "streaming" | "complete" | "superseded" | "cancelled" | "timeout" | "error";

export interface SuggestionCardData {
  id: string;
  text: string;
  /** Milliseconds into the recording when the suggestion was asked for. */
  createdAt: number;
  status: CardStatus;
  sources: RagSearchHit[];
}

export type RequestKind = "decision" | "suggestion" | "question";

export interface RequestRecord {
  id: string;
  kind: RequestKind;
  phase: string;
  startedAt: number;
  finishedAt?: number;
  message: string;
  model?: string;
  confidence?: number;
  actionProbability?: number;
  actionThreshold?: number;
  decision?: string;
  inputTokens?: number | null;
  outputTokens?: number | null;
}

export interface CoachLogEntry {
  ts: number;
  level: string;
  runId: string | null;
  message: string;
}

export interface WikiToolStep {
  tool: string;
  input: unknown;
  resultSummary: string;
}

export interface CoachRagContext {
  projectId: string | null;
  projectName: string | null;
  projectPrompt: string | null;
  query: string;
  context: string;
  hits: RagSearchHit[];
}

export interface ElaborateResult {
  answer: string;
  rag: CoachRagContext;
  toolSteps?: WikiToolStep[];
  /** Nothing could be consulted: the wiki's documents could not be searched and nothing else was read. */
  searchUnavailable?: boolean;
}

export interface JevDecision {
  action: string;
  confidence: number;
  probabilities: { wait?: number; suggest?: number; research?: number };
  model: string;
  inputTokens: number | null;
  outputTokens: number | null;
  elapsedMs: number;
}

export interface SuggestArgs {
  runId: string;
  providerCfg: ProviderConfig;
  systemDoc: string;
  transcript: string;
  projectId: string | null;
  responseMode: string;
  timeoutMs: number;
}

export interface ElaborateInput {
  runId: string;
  investigate: boolean;
  providerCfg: ProviderConfig;
  systemDoc: string;
  transcript: string;
  projectId: string | null;
  userFocus: string;
  timeoutMs: number;
}

export interface DecideInput {
  runId: string;
  transcript: string;
  recentSuggestions: string[];
  projectName: string | null;
  model: string;
  timeoutMs: number;
  provider: "parlova-cloud" | "jev";
}

/** The part of a live utterance the coach reads. */
export interface Utterance {
  end: number;
  text: string;
}
