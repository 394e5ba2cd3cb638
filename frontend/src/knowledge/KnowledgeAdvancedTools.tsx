import { useCallback, useEffect, useId, useRef, useState } from "react";
import { FileUp, FolderInput, Loader2, RefreshCw, RotateCw, Search, Trash2 } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { ConfirmDialog } from "../shell/ConfirmDialog";
import { errorText, plainError, rawErrorText } from "../shell/plainErrors";
import { FolderPathForm } from "./FolderPathForm";
import { openDialog, ragApi, type RagImportResult, type RagDocument, type RagProject, type RagTestQueryResult, type UpdateProjectInput } from "./knowledgeApi";
import { focusSearchModelRetry, isSearchModelFailure, retryEach, searchModelTrouble, useSearchModelRetry } from "./SearchModelProgress";
import {
  DOCUMENT_EXTENSIONS,
  WIKI_PALETTE,
  directoryImportReport,
  documentStatusText,
  documentsImportReport,
  formatScore,
  hasOriginalToFollow,
} from "./status";

type Action = "import" | "importFolder" | "refresh" | "delete" | "search" | `reindex:${string}`;

/** Where a failure is shown: beside what caused it. */
type Place = "tools" | "documents" | "settings" | "search" | "delete";

const placeOf = (action: Action): Place =>
  action === "search" ? "search" : action === "delete" ? "delete" : action.startsWith("reindex:") ? "documents" : "tools";

/**
 * A failure in the user's words. For want of the search model the screen says so once, with
 * its Retry; the place of the failure then says only what it could not do.
 */
function failureAt(place: Place, err: unknown, t: (key: string) => string): string | null {
  if (isSearchModelFailure(err)) {
    searchModelTrouble.note();
    return place === "search" ? t("rag.adv.searchNoModel") : null;
  }
  return errorText(err);
}

export interface KnowledgeAdvancedToolsProps {
  project: RagProject;
  /** Moves on when the wiki's folders changed; the documents are read again. */
  folderRevision: number;
  protectedProjectId: string | null;
  refreshList: () => Promise<unknown>;
}

/** A file's import failure in the user's words; null for the search model's, said once for the screen. */
function readImportFailure(error: string): string | null {
  if (isSearchModelFailure(error)) {
    searchModelTrouble.note();
    return null;
  }
  return plainError(error);
}

/** One wiki's documents, settings, imports, deletion and a test search. */
export function KnowledgeAdvancedTools({ project, folderRevision, protectedProjectId, refreshList }: KnowledgeAdvancedToolsProps) {
  const { t, tp } = useI18n();
  const nameId = useId();
  const promptId = useId();
  const queryId = useId();
  const [documents, setDocuments] = useState<RagDocument[]>([]);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState<Action | null>(null);
  // `needsModel`: the failure is the missing search model, whose Retry is elsewhere on the screen.
  const [error, setError] = useState<{ at: Place; text: string; needsModel?: boolean } | null>(null);
  const fail = (at: Place, err: unknown) => {
    const text = failureAt(at, err, t);
    setError(text === null ? null : { at, text, needsModel: isSearchModelFailure(err) });
  };
  const [report, setReport] = useState<string | null>(null);
  const [statusLine, setStatusLine] = useState<string | null>(null);
  const [name, setName] = useState(project.name);
  const [prompt, setPrompt] = useState(project.prompt ?? "");
  const [query, setQuery] = useState("");
  const [result, setResult] = useState<RagTestQueryResult | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const loads = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Fields follow the stored values whenever those change.
  useEffect(() => setName(project.name), [project.name]);
  useEffect(() => setPrompt(project.prompt ?? ""), [project.prompt]);

  const projectId = project.id;
  const loadDocuments = useCallback(async () => {
    const request = ++loads.current;
    setLoading(true);
    try {
      const list = await ragApi.ragListDocuments(projectId);
      if (request === loads.current && mounted.current) setDocuments(Array.isArray(list) ? list : []);
    } catch (err) {
      if (request === loads.current && mounted.current) fail("documents", err);
    } finally {
      if (request === loads.current && mounted.current) setLoading(false);
    }
  }, [projectId]);

  useEffect(() => {
    void loadDocuments();
  }, [loadDocuments, folderRevision]);

  // Documents the search model could not index: said once for the screen, and indexed anew
  // by its Retry.
  useEffect(() => {
    if (documents.some((d) => isSearchModelFailure(d.error))) searchModelTrouble.note();
  }, [documents]);
  const documentsRef = useRef(documents);
  documentsRef.current = documents;
  const retryWithoutModel = useCallback(async () => {
    const waiting = documentsRef.current.filter((d) => isSearchModelFailure(d.error));
    if ((await retryEach(waiting, (d) => ragApi.ragReindexDocument(d.id))) && mounted.current) await loadDocuments();
  }, [loadDocuments]);
  useSearchModelRetry(retryWithoutModel);

  const run = async (action: Action, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(action);
    setError(null);
    try {
      await work();
    } catch (err) {
      if (mounted.current) fail(placeOf(action), err);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const afterChange = async () => {
    await refreshList();
    if (mounted.current) await loadDocuments();
  };

  const update = async (input: Omit<UpdateProjectInput, "id">) => {
    setError(null);
    try {
      await ragApi.ragUpdateProject({ id: projectId, ...input });
      await refreshList();
    } catch (err) {
      if (mounted.current) fail("settings", err);
    }
  };

  const saveName = () => {
    const trimmed = name.trim();
    if (trimmed !== "" && trimmed !== project.name) void update({ name: trimmed });
  };
  const savePrompt = () => {
    if (prompt !== (project.prompt ?? "")) void update({ prompt });
  };

  // Where no system dialog can be shown (a browser tab), documents come through the page's
  // file picker and a folder is named by typing its path.
  const fileInput = useRef<HTMLInputElement>(null);
  const [typingFolder, setTypingFolder] = useState(false);

  const importDocuments = async () => {
    let paths: string[];
    try {
      paths = await openDialog({
        directory: false,
        multiple: true,
        filters: [{ name: t("rag.adv.filterName"), extensions: DOCUMENT_EXTENSIONS }],
      });
    } catch {
      fileInput.current?.click();
      return;
    }
    await importPaths(paths);
  };

  const importChosenFiles = (files: File[]) =>
    run("import", async () => {
      if (files.length === 0) return;
      setReport(null);
      const results: RagImportResult[] = [];
      for (const file of files) {
        try {
          const document = await ragApi.ragImportUpload(projectId, await file.arrayBuffer(), file.name);
          results.push({ sourcePath: file.name, document, error: null });
        } catch (err) {
          results.push({ sourcePath: file.name, document: null, error: rawErrorText(err) });
        }
        if (!mounted.current) return;
      }
      setReport(documentsImportReport(results, t, readImportFailure));
      await afterChange();
    });

  const importPaths = (paths: string[]) =>
    run("import", async () => {
      if (paths.length === 0 || !mounted.current) return;
      setReport(null);
      const results = await ragApi.ragImportDocuments(projectId, paths);
      if (!mounted.current) return;
      setReport(documentsImportReport(Array.isArray(results) ? results : [], t, readImportFailure));
      await afterChange();
    });

  const importFolderCopy = async () => {
    let path: string | undefined;
    try {
      [path] = await openDialog({ directory: true, multiple: false });
    } catch {
      setTypingFolder(true);
      return;
    }
    if (path) await importFolderAt(path);
  };

  const importFolderAt = (path: string) =>
    run("importFolder", async () => {
      if (!mounted.current) return;
      setTypingFolder(false);
      setReport(null);
      const imported = await ragApi.ragImportDirectory(projectId, path);
      if (!mounted.current) return;
      setReport(directoryImportReport(imported, t, readImportFailure));
      await afterChange();
    });

  const refreshImported = () =>
    run("refresh", async () => {
      const r = await ragApi.ragRefreshImported(projectId);
      if (!mounted.current) return;
      // Every document is counted once: those with no original file to follow too.
      const counts = { refreshed: r.refreshed, unchanged: r.unchanged, unavailable: r.unavailable, errors: r.errors };
      const without = r.withoutOriginal ?? 0;
      setStatusLine(without > 0 ? t("rag.adv.refreshedAll", { ...counts, withoutOriginal: without }) : t("rag.adv.refreshed", counts));
      await afterChange();
    });

  const reindex = (doc: RagDocument) =>
    run(`reindex:${doc.id}`, async () => {
      await ragApi.ragReindexDocument(doc.id);
      if (mounted.current) await afterChange();
    });

  const remove = () => {
    setConfirmDelete(false);
    void run("delete", async () => {
      await ragApi.ragDeleteProject(projectId);
      await refreshList();
    });
  };

  const testSearch = () => {
    if (query.trim() === "" || busy) return;
    void run("search", async () => {
      const r = await ragApi.ragTestQuery(projectId, query);
      if (mounted.current) setResult(r);
    });
  };

  const isProtected = protectedProjectId === projectId;
  const alertAt = (place: Place) =>
    error?.at === place ? (
      <p className="kb-alert" role="alert" data-place={place}>
        {error.text}
        {error.needsModel && (
          <>
            {" "}
            <button type="button" className="link-button" onClick={(e) => focusSearchModelRetry(e.currentTarget)}>
              {t("rag.adv.goToRetry")}
            </button>
          </>
        )}
      </p>
    ) : null;
  const spin = (action: Action, Icon: typeof FileUp) =>
    busy === action ? <Loader2 size={14} className="spin" aria-hidden /> : <Icon size={14} aria-hidden />;

  return (
    <div className="kb-tools" role="region" aria-label={t("rag.adv.aria")}>
      {alertAt("tools")}
      {report && (
        <p className="kb-alert kb-report" role="alert">
          {report}
        </p>
      )}
      {statusLine && (
        <p className="kb-muted" role="status">
          {statusLine}
        </p>
      )}

      <div className="kb-toolbar">
        <button type="button" className="button small" disabled={busy !== null} onClick={() => void importDocuments()}>
          {spin("import", FileUp)}
          {t(busy === "import" ? "rag.adv.indexing" : "rag.adv.importDocs")}
        </button>
        <button type="button" className="button small" disabled={busy !== null} onClick={() => void importFolderCopy()}>
          {spin("importFolder", FolderInput)}
          {t(busy === "importFolder" ? "rag.adv.scanning" : "rag.adv.importFolderCopy")}
        </button>
        <button type="button" className="button small" disabled={busy !== null} onClick={() => void refreshImported()}>
          {spin("refresh", RefreshCw)}
          {t(busy === "refresh" ? "rag.adv.updating" : "rag.adv.refreshImported")}
        </button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          accept={DOCUMENT_EXTENSIONS.map((ext) => `.${ext}`).join(",")}
          data-testid="import-documents-file"
          onChange={(e) => {
            const files = [...(e.target.files ?? [])];
            e.target.value = "";
            void importChosenFiles(files);
          }}
        />
      </div>
      {typingFolder && (
        <FolderPathForm
          submitLabel={t("rag.adv.importFolderCopy")}
          busy={busy === "importFolder"}
          onSubmit={(path) => void importFolderAt(path)}
          onCancel={() => setTypingFolder(false)}
        />
      )}

      <section className="kb-docs">
        <h4>
          {t("rag.adv.localDocs")}{" "}
          <span className="kb-muted">
            {t("rag.adv.docsAndFragments", {
              documents: tp("rag.documents", project.documentCount),
              fragments: tp("rag.fragments", project.chunkCount),
            })}
          </span>
        </h4>
        {alertAt("documents")}
        {loading && <p className="kb-muted">{t("rag.adv.querying")}</p>}
        {!loading && documents.length === 0 && <p className="kb-muted">{t("rag.adv.noDocs")}</p>}
        <ul>
          {documents.map((d) => (
            <li key={d.id} className="kb-doc">
              <div className="kb-doc-text">
                <span className="kb-doc-name">{d.name}</span>
                <span className="kb-muted">
                  {t("rag.adv.docFragments", { status: documentStatusText(d.status, t), fragments: tp("rag.fragments", d.chunkCount) })}
                </span>
                {hasOriginalToFollow(d.originalSourcePath) ? (
                  <span className="kb-muted mono kb-doc-path" title={d.originalSourcePath ?? undefined}>
                    {d.originalSourcePath}
                  </span>
                ) : (
                  <span className="kb-muted">{t(d.origin === "demo" ? "rag.adv.demoOriginal" : "rag.adv.noOriginal")}</span>
                )}
                {d.error && !isSearchModelFailure(d.error) && <span className="kb-folder-error">{plainError(d.error)}</span>}
              </div>
              <button
                type="button"
                className="icon-button"
                title={t("rag.adv.reindexTitle")}
                aria-label={t("rag.adv.reindexAria", { name: d.name })}
                disabled={busy !== null}
                onClick={() => void reindex(d)}
              >
                {busy === `reindex:${d.id}` ? <Loader2 size={14} className="spin" aria-hidden /> : <RotateCw size={14} aria-hidden />}
              </button>
            </li>
          ))}
        </ul>
      </section>

      <section className="kb-settings">
        <label className="field" htmlFor={nameId}>
          <span>{t("rag.adv.baseName")}</span>
        </label>
        <input id={nameId} className="kb-input" value={name} onChange={(e) => setName(e.target.value)} onBlur={saveName} />
        <span className="field">{t("rag.adv.color")}</span>
        <div className="kb-swatches" role="group" aria-label={t("rag.adv.color")}>
          {WIKI_PALETTE.map((color) => (
            <button
              key={color}
              type="button"
              className="kb-swatch"
              style={{ background: color }}
              aria-pressed={project.color === color}
              aria-label={t("rag.adv.useColor", { color })}
              onClick={() => void update({ color })}
            />
          ))}
        </div>
        <p className="field-hint">{t("rag.adv.colorHint")}</p>
        <label className="field" htmlFor={promptId}>
          <span>{t("rag.adv.instructions")}</span>
        </label>
        <textarea id={promptId} className="kb-input" rows={4} value={prompt} onChange={(e) => setPrompt(e.target.value)} onBlur={savePrompt} />
        <p className="field-hint">{t("rag.adv.instructionsHint")}</p>
        {alertAt("settings")}
      </section>

      <section className="kb-test">
        <h4>{t("rag.adv.searchTitle")}</h4>
        <p className="field-hint">{t("rag.adv.searchHint")}</p>
        <div className="kb-test-row">
          <input
            id={queryId}
            className="kb-input"
            aria-label={t("rag.adv.searchTitle")}
            placeholder={t("rag.adv.searchPlaceholder")}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                testSearch();
              }
            }}
          />
          <button type="button" className="button small" disabled={query.trim() === "" || busy !== null} onClick={testSearch}>
            {spin("search", Search)}
            {t("rag.adv.search")}
          </button>
        </div>
        {alertAt("search")}
        {result && (
          <div className="kb-hits" role="status">
            {result.hits.length === 0 ? (
              <p className="field-hint">{t("rag.adv.noHits")}</p>
            ) : (
              <ol>
                {result.hits.map((h, i) => (
                  <li key={h.chunkId} className="kb-hit">
                    <span className="kb-hit-rank" aria-hidden>
                      {i + 1}
                    </span>
                    <div>
                      <strong>{t("rag.adv.score", { name: h.documentName, score: formatScore(h.score) })}</strong>
                      <p>{h.text}</p>
                    </div>
                  </li>
                ))}
              </ol>
            )}
            {/* What the Zazaduzud would be given, as it would be given. */}
            {typeof result.context === "string" && result.context.trim() !== "" && (
              <figure className="kb-context">
                <figcaption className="field-hint">{t("rag.adv.context")}</figcaption>
                <pre tabIndex={0}>{result.context}</pre>
              </figure>
            )}
          </div>
        )}
      </section>

      <section className="kb-danger">
        <button
          type="button"
          className="button small"
          data-tone="danger"
          disabled={isProtected || busy !== null}
          title={isProtected ? t("rag.adv.deleteBlocked") : undefined}
          onClick={() => setConfirmDelete(true)}
        >
          {spin("delete", Trash2)}
          {t("rag.adv.deleteBase")}
        </button>
        {isProtected && <p className="field-hint">{t("rag.adv.inUse")}</p>}
        {alertAt("delete")}
      </section>
      <ConfirmDialog
        open={confirmDelete}
        title={t("rag.adv.deleteBase")}
        message={t("rag.adv.confirmDelete", { name: project.name })}
        confirmLabel={t("rag.adv.deleteBase")}
        cancelLabel={t("common.cancel")}
        tone="danger"
        onConfirm={remove}
        onCancel={() => setConfirmDelete(false)}
      />
    </div>
  );
}
