import type { RagDirectoryImport, RagImportResult, RagLinkedFolder, RagProject } from "./knowledgeApi";

// What the knowledge screens say about wikis and their linked folders: pure
// functions of the records, so the picker, the badge and the workspace agree.

export type Translate = (key: string, params?: Record<string, string | number>) => string;
export type TranslatePlural = (key: string, count: number, params?: Record<string, string | number>) => string;

export type FolderHealth = "attention" | "syncing" | "healthy" | "unknown";
export type SummaryTone = "neutral" | "attention" | "syncing" | "healthy";

export const WIKI_PALETTE = ["#38bdf8", "#22c55e", "#f59e0b", "#ef4444", "#a855f7"] as const;
export const DOCUMENT_EXTENSIONS = ["txt", "md", "markdown", "pdf"];
export const MAX_LISTED_IMPORT_ERRORS = 8;

const hasErrors = (f: RagLinkedFolder) => Boolean(f.lastError) || f.errorCount > 0;

/** How the core words a failure for want of the search model, in whatever form it comes. */
export const SEARCH_MODEL_MISSING = /could not load the local RAG model/i;

/** Whether a folder's documents wait for the search model rather than for the user. */
export function waitsForSearchModel(folder: RagLinkedFolder): boolean {
  return typeof folder.lastError === "string" && SEARCH_MODEL_MISSING.test(folder.lastError);
}

/** A folder that needs attention, said with its reason when the reason is the missing model. */
const attention = (folder: RagLinkedFolder, t: Translate) =>
  t(waitsForSearchModel(folder) ? "rag.folder.needsModel" : "rag.folder.attention");

export function folderStatusText(folder: RagLinkedFolder, t: Translate): string {
  switch (folder.status) {
    case "watching":
      return hasErrors(folder) ? attention(folder, t) : t("rag.folder.upToDate");
    case "indexing":
      return t("rag.folder.updating");
    case "unavailable":
      return t("rag.folder.unavailable");
    case "error":
      return attention(folder, t);
    default:
      return hasErrors(folder) ? attention(folder, t) : t("rag.folder.unknown");
  }
}

/**
 * What a wiki counts: its documents and the files of its folders that are no document yet,
 * and of all those, the ones a search reaches.
 */
function wikiCounts(project: RagProject): { total: number; indexed: number } {
  const total = project.documentCount + Math.max(0, project.waitingFileCount ?? 0);
  const indexed = typeof project.indexedDocumentCount === "number" ? Math.max(0, project.indexedDocumentCount) : project.documentCount;
  return { total, indexed };
}

/**
 * The wiki's documents as the detail's head counts them: those a search reaches, out of all
 * of them when some are not indexed (a document that is not indexed is not available).
 */
export function wikiDocumentsText(project: RagProject, tp: TranslatePlural): string {
  const { total, indexed } = wikiCounts(project);
  if (indexed >= total) return tp("rag.ws.docsAvailable", total);
  return tp("rag.ws.docsIndexedOf", total, { indexed });
}

/**
 * A wiki's documents as a list of wikis counts them: by the same rule as the head, so the
 * documents a search cannot reach are never counted as there.
 */
export function wikiListCountText(project: RagProject, t: Translate, tp: TranslatePlural): string {
  const { total, indexed } = wikiCounts(project);
  if (indexed >= total) return tp("rag.documents", total);
  return t("rag.linked.indexedOf", { indexed, total });
}

/**
 * How many of a folder's documents a search reaches ("documentCount"), out of all it counts
 * by the wiki's rule ("totalCount": its documents and its files that are no document yet).
 */
export function folderDocumentsText(folder: RagLinkedFolder, t: Translate, tp: TranslatePlural): string {
  const total = folder.totalCount ?? folder.documentCount + Math.max(0, folder.errorCount);
  if (total <= folder.documentCount) return tp("rag.documents", folder.documentCount);
  return t("rag.linked.indexedOf", { indexed: folder.documentCount, total });
}

export function folderHealth(folder: RagLinkedFolder): FolderHealth {
  if (folder.status === "unavailable" || folder.status === "error" || hasErrors(folder)) return "attention";
  if (folder.status === "indexing") return "syncing";
  if (folder.status === "watching") return "healthy";
  return "unknown";
}

const UNC_PREFIX = "\\\\?\\UNC\\";
const VERBATIM_PREFIX = "\\\\?\\";

/** A stored folder path as a person reads it: without the extended-length prefix. */
export function displayFolderPath(path: string): string {
  if (path.startsWith(UNC_PREFIX)) return `\\\\${path.slice(UNC_PREFIX.length)}`;
  if (path.startsWith(VERBATIM_PREFIX)) return path.slice(VERBATIM_PREFIX.length);
  return path;
}

/** The documents the wiki's linked folders hold. */
export function documentsInFolders(folders: readonly RagLinkedFolder[]): number {
  return folders.reduce((sum, f) => sum + (f.documentCount > 0 ? f.documentCount : 0), 0);
}

/** What a watcher last reported for one wiki: null until its first answer. */
export interface FolderReport {
  folders: RagLinkedFolder[];
  error: string | null;
}

/** The workspace's line about the selected wiki's folders, and its tone. */
export function workspaceSyncSummary(
  report: FolderReport | null,
  hasDocuments: boolean,
  t: Translate,
): { text: string; tone: SummaryTone } {
  if (report === null) return { text: t("rag.ws.checkingFolders"), tone: "neutral" };
  if (report.error !== null) return { text: t("rag.ws.checkFailed", { error: report.error }), tone: "attention" };
  const { folders } = report;
  if (folders.length === 0) return { text: t(hasDocuments ? "rag.ws.noFoldersImported" : "rag.ws.noFolders"), tone: "neutral" };
  if (folders.some((f) => f.status === "unavailable")) return { text: t("rag.ws.unavailable"), tone: "attention" };
  const health = folders.map(folderHealth);
  if (health.includes("attention")) {
    // When every folder in trouble waits only for the search model, that is the reason to give.
    const troubled = folders.filter((f) => folderHealth(f) === "attention");
    return { text: t(troubled.every(waitsForSearchModel) ? "rag.ws.needsModel" : "rag.ws.attention"), tone: "attention" };
  }
  if (health.includes("syncing")) return { text: t("rag.ws.syncing"), tone: "syncing" };
  if (health.every((h) => h === "healthy")) return { text: folderStatusText(folders[0]!, t), tone: "healthy" };
  return { text: t("rag.ws.unknown"), tone: "neutral" };
}

/** The picker's line about the chosen wiki's folders. */
export function pickerFolderStatus(report: FolderReport, hasDocuments: boolean, t: Translate): string {
  if (report.error !== null) return t("rag.picker.syncCheckFailed");
  const { folders } = report;
  if (folders.length === 0) return t(hasDocuments ? "rag.picker.noFoldersImported" : "rag.picker.noFolders");
  if (folders.some((f) => f.status === "unavailable")) return t("rag.folder.unavailable");
  const troubled = folders.filter((f) => f.status === "error" || hasErrors(f));
  if (troubled.length > 0) return t(troubled.every(waitsForSearchModel) ? "rag.ws.needsModel" : "rag.picker.needAttention");
  if (folders.some((f) => f.status === "indexing")) return t("rag.picker.syncing");
  return folderStatusText(folders[0]!, t);
}

/** The recording view's badge: its status line and health mark. */
export function badgeStatus(
  ragEnabled: boolean,
  report: FolderReport,
  hasDocuments: boolean,
  t: Translate,
): { text: string; health: FolderHealth } {
  if (!ragEnabled) return { text: t("recv.syncOff"), health: "attention" };
  const { folders, error } = report;
  const health: FolderHealth =
    error !== null || folders.some((f) => folderHealth(f) === "attention")
      ? "attention"
      : folders.some((f) => f.status === "indexing")
        ? "syncing"
        : folders.length > 0
          ? "healthy"
          : "unknown";
  if (error !== null) return { text: t("recv.syncCheckFailed", { error }), health };
  if (folders.length === 0) return { text: t(hasDocuments ? "rag.picker.noFoldersImported" : "rag.picker.noFolders"), health };
  if (folders.some((f) => f.status === "unavailable")) return { text: t("rag.folder.unavailable"), health };
  if (folders.some((f) => f.status === "indexing")) return { text: t("rag.picker.syncing"), health };
  return { text: folders.map((f) => folderStatusText(f, t)).join(" · "), health };
}

/** The wikis whose name holds the trimmed search text, compared in the locale's lower case. */
export function filterWikis<T extends { name: string }>(wikis: readonly T[], search: string, localeTag: string): T[] {
  const needle = search.trim().toLocaleLowerCase(localeTag);
  if (needle === "") return [...wikis];
  return wikis.filter((w) => w.name.toLocaleLowerCase(localeTag).includes(needle));
}

/** The name and colour a new wiki gets, counted from every wiki listed. */
export function newWikiDefaults(count: number, t: Translate): { name: string; color: string } {
  return { name: t("rag.ws.newName", { n: count + 1 }), color: WIKI_PALETTE[count % WIKI_PALETTE.length]! };
}

/** Moves a highlight through `count` options, wrapping at both ends. */
export function moveHighlight(index: number, delta: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}

/**
 * A file's failure as the report lists it; null leaves it out of the list (a failure the
 * screen says once for every file, such as the missing search model).
 */
export type ReadFailure = (error: string) => string | null;
const asIs: ReadFailure = (error) => error;

/** The failed results with their failures read; those read as null are left out. */
function failureLines(results: readonly RagImportResult[], read: ReadFailure): string[] {
  return results.flatMap((r) => {
    if (!r.error) return [];
    const said = read(r.error);
    return said === null ? [] : [`${r.sourcePath}: ${said}`];
  });
}

/** The report after importing files; null when every file went in or every failure is said elsewhere. */
export function documentsImportReport(results: readonly RagImportResult[], t: Translate, read: ReadFailure = asIs): string | null {
  const failed = results.filter((r) => r.error);
  const lines = failureLines(failed, read);
  if (lines.length === 0) return null;
  return t("rag.adv.importFailed", { failed: failed.length, total: results.length, list: lines.join("\n") });
}

/** The report after importing a copy of a folder; null when nothing failed or every failure is said elsewhere. */
export function directoryImportReport(result: RagDirectoryImport, t: Translate, read: ReadFailure = asIs): string | null {
  if (!(result.errorCount > 0)) return null;
  const failed = result.results.filter((r) => r.error);
  const readable = failureLines(failed, read);
  if (readable.length === 0 && failed.length === result.errorCount) return null;
  const listed = readable.slice(0, MAX_LISTED_IMPORT_ERRORS);
  const lines = [
    t("rag.adv.folderScanned", { count: result.discoveredCount }),
    t("rag.adv.indexedWithErrors", { imported: result.importedCount, errors: result.errorCount }),
    ...listed,
  ];
  // Failures said elsewhere are not "more errors" either.
  const rest = result.errorCount - listed.length - (failed.length - readable.length);
  if (rest > 0) lines.push(t("rag.adv.moreErrors", { count: rest }));
  return lines.join("\n");
}

/** A document's state in the interface language; a state this screen does not know, as it came. */
export function documentStatusText(status: string, t: Translate): string {
  switch (status) {
    case "indexed":
      return t("rag.docStatus.indexed");
    case "indexing":
      return t("rag.docStatus.indexing");
    case "error":
      return t("rag.docStatus.error");
    default:
      return status;
  }
}

/**
 * Whether a document has an original file that "Update imported documents" can follow: one
 * imported from a path does; one sent from a browser tab (no path, a bare file name, or the
 * temporary copy it was read from) does not.
 */
export function hasOriginalToFollow(path: string | null | undefined): boolean {
  if (!path) return false;
  if (/[\\/]parlova-doc-[^\\/]+[\\/]/.test(path)) return false;
  return path.startsWith("/") || path.startsWith("\\\\") || /^[A-Za-z]:[\\/]/.test(path);
}

export function formatScore(score: number): string {
  return Number.isFinite(score) ? score.toFixed(3) : String(score);
}

/** Whether the wiki's instructions differ between two lists; a wiki missing from either does not count. */
export function promptChanged(before: readonly RagProject[], after: readonly RagProject[], id: string | null): boolean {
  if (id === null) return false;
  const old = before.find((p) => p.id === id);
  const next = after.find((p) => p.id === id);
  return old !== undefined && next !== undefined && (old.prompt ?? "") !== (next.prompt ?? "");
}

/**
 * The workspace's selection after a change of list or initial wiki: the
 * initial wiki while the user has not picked another since it last changed,
 * else the current selection while it is listed, else the first wiki.
 */
export function nextSelection(
  list: readonly { id: string }[],
  selected: string | null,
  initial: string | null,
  userPicked: boolean,
): string | null {
  const listed = (id: string | null) => id !== null && list.some((w) => w.id === id);
  if (!userPicked && listed(initial)) return initial;
  if (listed(selected)) return selected;
  return list[0]?.id ?? null;
}

/**
 * Whether a sync asked for by hand found nothing new. Every finished sync stamps its time,
 * so the time says nothing; what a user reads of the folder does.
 */
export function foundNothingNew(before: RagLinkedFolder, after: RagLinkedFolder): boolean {
  return (
    !after.lastError &&
    after.status === before.status &&
    after.lastError === before.lastError &&
    after.documentCount === before.documentCount &&
    after.errorCount === before.errorCount &&
    (after.fileCount ?? null) === (before.fileCount ?? null)
  );
}
