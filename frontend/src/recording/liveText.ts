import type { Utterance } from "../ipc";
import type { TranscriptionLogEntry } from "../library/transcriptionLog";

type Translate = (key: string, params?: Record<string, string | number>) => string;

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

/** The live view's clock: HH:MM:SS from one hour on, else MM:SS. */
export function formatTimer(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${pad2(h)}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

function knownSpeaker(u: Utterance): u is Utterance & { speaker: number } {
  return typeof u.speaker === "number" && Number.isFinite(u.speaker);
}

/** The speaker's tag: "SP 2", or "?" when nobody knows who spoke. */
export function speakerTag(u: Utterance, t: Translate): string {
  return knownSpeaker(u) ? t("transcript.speaker", { n: u.speaker }) : "?";
}

/** What "Copy transcript" puts on the clipboard: confirmed text only, never the interim tail. */
export function liveTranscriptCopyText(utterances: Utterance[], finalTranscript: string, t: Translate): string {
  if (utterances.length === 0) return finalTranscript.trim();
  return utterances
    .map((u) => {
      const who = knownSpeaker(u) ? ` ${t("transcript.speaker", { n: u.speaker })}:` : "";
      return `[${formatTimer(u.start)}]${who} ${u.text}`;
    })
    .join("\n")
    .trim();
}

/** The live transcription log as text for a bug report. */
export function liveLogCopyText(entries: TranscriptionLogEntry[], t: Translate, formatDateTime: (iso: string) => string): string {
  return entries
    .map((e) => {
      const lines = [
        `[${formatDateTime(e.createdAt)}] ${e.level.toUpperCase()} ${e.phase}`,
        t("recv.log.model", { value: e.model }),
        t("recv.log.language", { value: e.language }),
        t("recv.log.message", { value: e.message }),
      ];
      if (e.details) lines.push(t("recv.log.details", { value: e.details }));
      return lines.join("\n");
    })
    .join("\n---\n");
}

/** One linked folder of the active wiki, as the knowledge base reports it. */
export interface WikiFolderStatus {
  status: string;
  /** The folder's state in words. */
  statusText: string;
  lastError?: string | null;
  errorCount?: number;
}

export interface WikiSyncState {
  folders: WikiFolderStatus[];
  /** The folder list could not be read. */
  error: string | null;
  /** The wiki holds imported documents. */
  hasDocuments: boolean;
}

export type WikiHealth = "attention" | "syncing" | "healthy" | "unknown";

function needsAttention(folder: WikiFolderStatus): boolean {
  return folder.status === "unavailable" || folder.status === "error" || (folder.errorCount ?? 0) > 0;
}

/** The live view's line about the active wiki's folders, and its health mark. */
export function wikiStatus(ragEnabled: boolean, sync: WikiSyncState, t: Translate): { line: string; health: WikiHealth } {
  if (!ragEnabled) return { line: t("recv.syncOff"), health: "attention" };
  const { folders } = sync;
  const health: WikiHealth =
    sync.error !== null || folders.some(needsAttention)
      ? "attention"
      : folders.some((f) => f.status === "indexing")
        ? "syncing"
        : folders.length > 0
          ? "healthy"
          : "unknown";
  if (sync.error !== null) return { line: t("recv.syncCheckFailed", { error: sync.error }), health };
  if (folders.length === 0) return { line: t(sync.hasDocuments ? "recv.noFoldersDocs" : "recv.noFolders"), health };
  if (folders.some((f) => f.status === "unavailable")) return { line: t("recv.folderUnavailable"), health };
  if (folders.some((f) => f.status === "indexing")) return { line: t("recv.syncing"), health };
  return { line: folders.map((f) => f.statusText).join(" · "), health };
}
