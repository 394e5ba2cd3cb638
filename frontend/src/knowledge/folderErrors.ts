import { t, tp } from "../i18n/i18n";
import type { RagLinkedFolder } from "./knowledgeApi";

// Linked-folder failures in the user's words. The core sends each with a code and what its
// sentence may name (the path as typed, the name of a folder already linked); its own text
// goes to the log, never to the screen.

export interface FolderError {
  kind: "linkedFolder";
  code: string;
  message?: string;
  path?: string;
  folder?: string;
  inside?: boolean;
}

export function isFolderError(value: unknown): value is FolderError {
  return (
    typeof value === "object" &&
    value !== null &&
    (value as { kind?: unknown }).kind === "linkedFolder" &&
    typeof (value as { code?: unknown }).code === "string"
  );
}

/** What a folder row says about its folder's state; the same words a failed sync of it gets. */
function rowSentence(code: string, count: number): string | null {
  switch (code) {
    case "notFound":
    case "denied":
    case "notFolder":
    case "rootReplaced":
    case "rootMoved":
    case "unreadable":
      return t(`rag.rowErr.${code}`);
    case "files":
      return tp("rag.rowErr.files", Math.max(1, count));
    case "diskFull":
      return t("err.diskFull");
    default:
      return null;
  }
}

/** A failed link, unlink or sync of a folder, said with what to do. */
export function folderErrorText(err: FolderError): string {
  console.warn("[error]", err.message ?? err.code);
  const path = err.path;
  switch (err.code) {
    case "overlap":
      return t(err.inside ? "rag.linkErr.overlapInside" : "rag.linkErr.overlapHolds", { folder: err.folder ?? "" });
    case "systemFolder":
      return t("err.systemFolder");
    case "diskFull":
      return t("err.diskFull");
    case "relativePath":
    case "otherHome":
    case "wikiGone":
    case "folderGone":
      return t(`rag.linkErr.${err.code}`, { path: path ?? "" });
    case "notFound":
    case "denied":
    case "notFolder":
    case "symlink":
    case "unreadable":
      if (path !== undefined) return t(`rag.linkErr.${err.code}`, { path });
      return rowSentence(err.code, 1) ?? t("rag.linkErr.failed");
    case "rootReplaced":
    case "rootMoved":
      return rowSentence(err.code, 1)!;
    default:
      return t("rag.linkErr.failed");
  }
}

/** The row's sentence for a folder's last error, or null when it has none to show. */
export function folderRowErrorText(folder: RagLinkedFolder): string | null {
  if (!folder.lastError) return null;
  const said = rowSentence(folder.errorCode ?? "", folder.errorCount);
  if (said !== null) return said;
  console.warn("[error]", folder.lastError);
  return t("rag.linkErr.failed");
}
