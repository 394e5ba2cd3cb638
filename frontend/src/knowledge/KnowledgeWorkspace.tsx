import { useCallback, useEffect, useRef, useState } from "react";
import { ArrowLeft, BookOpen, ChevronDown, ChevronRight, Loader2, Plus, Search, Sparkles } from "lucide-react";
import { localeTag, useI18n } from "../i18n/i18n";
import { errorText } from "../shell/plainErrors";
import { KnowledgeAdvancedTools } from "./KnowledgeAdvancedTools";
import { ragApi, subscribeRagFolders, type RagProject } from "./knowledgeApi";
import { LinkedFoldersPanel } from "./LinkedFoldersPanel";
import { SearchModelProgress } from "./SearchModelProgress";
import { documentsInFolders, filterWikis, newWikiDefaults, nextSelection, wikiDocumentsText, wikiListCountText, workspaceSyncSummary, type FolderReport } from "./status";
import "./knowledge.css";
import { WikiIcon } from "./WikiIcon";
import { WikiTrustNotice } from "./WikiTrustDialog";
import { useWikiTrustState, wikiTrust } from "./wikiTrust";

export { WikiIcon };

export interface KnowledgeWorkspaceProps {
  projects: RagProject[];
  /** The wiki to show first (the main window's active or selected wiki); the settings give none. */
  initialProjectId?: string | null;
  /** The wiki of a running recording, which may not be deleted. */
  protectedProjectId: string | null;
  /** Starts a refresh of the shared list; returns its generation. */
  startRefresh: () => number;
  deliver: (projects: RagProject[], generation: number) => void;
  onTry?: (id: string) => void;
  onClose?: () => void;
}

/** The wikis: a searchable list, and for the selected one its folders and tools. */
export function KnowledgeWorkspace(props: KnowledgeWorkspaceProps) {
  const { t, tp, locale } = useI18n();
  const trust = useWikiTrustState();
  const { startRefresh, deliver } = props;
  const initial = props.initialProjectId ?? null;
  const [list, setList] = useState(props.projects);
  const [selected, setSelected] = useState<string | null>(() => nextSelection(props.projects, null, initial, false));
  const [userPicked, setUserPicked] = useState(false);
  const [search, setSearch] = useState("");
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<{ projectId: string; report: FolderReport } | null>(null);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [folderRevision, setFolderRevision] = useState(0);
  const requests = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The shared list wins whenever it changes.
  useEffect(() => setList(props.projects), [props.projects]);

  // Which wikis wait for trust in their server, for the marks in the list.
  const listedIds = list.map((p) => p.id).join("\n");
  useEffect(() => {
    for (const id of listedIds ? listedIds.split("\n") : []) void wikiTrust.check(id);
  }, [listedIds]);

  // A new initial wiki is shown, and shown again after list changes until the user picks another.
  const [seenInitial, setSeenInitial] = useState(initial);
  let picked = userPicked;
  if (seenInitial !== initial) {
    setSeenInitial(initial);
    setUserPicked(false);
    picked = false;
  }
  const wanted = nextSelection(list, selected, initial, picked);
  if (wanted !== selected) setSelected(wanted);

  const refresh = useCallback(async (): Promise<RagProject[]> => {
    const request = ++requests.current;
    const generation = startRefresh();
    const next = await ragApi.ragListProjects();
    const projects = Array.isArray(next) ? next : [];
    if (request === requests.current && mounted.current) setList(projects);
    deliver(projects, generation);
    return projects;
  }, [startRefresh, deliver]);

  const refreshShowingErrors = useCallback(() => {
    refresh().catch((err: unknown) => mounted.current && setError(errorText(err)));
  }, [refresh]);

  const create = async () => {
    if (creating) return;
    setCreating(true);
    setError(null);
    const { name, color } = newWikiDefaults(list.length, t);
    try {
      const created = await ragApi.ragCreateProject({ name, color, prompt: "" });
      const projects = await refresh();
      if (!mounted.current) return;
      setSelected(projects.some((p) => p.id === created.id) ? created.id : (projects[0]?.id ?? null));
      setUserPicked(true);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setCreating(false);
    }
  };

  const pick = (id: string) => {
    setSelected(id);
    setUserPicked(true);
  };

  const onFolders = useCallback(
    (projectId: string, folders: FolderReport) => {
      setReport({ projectId, report: folders });
      // Document counts follow the folders.
      if (folders.error === null) refreshShowingErrors();
    },
    [refreshShowingErrors],
  );

  // While the tools are open, folder changes of this wiki reload its documents.
  useEffect(() => {
    if (!advancedOpen || selected === null) return;
    let unlisten: (() => void) | null = null;
    let live = true;
    subscribeRagFolders((payload) => {
      if (live && payload?.projectId === selected) setFolderRevision((n) => n + 1);
    }).then(
      (fn) => (live ? (unlisten = fn) : fn()),
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, [advancedOpen, selected]);

  const shown = filterWikis(list, search, localeTag(locale));
  const wiki = list.find((p) => p.id === selected) ?? null;
  const wikiReport = wiki && report?.projectId === wiki.id ? report.report : null;
  const summary = wiki ? workspaceSyncSummary(wikiReport, wiki.documentCount > 0, t) : null;
  const inFolders = wikiReport ? documentsInFolders(wikiReport.folders) : 0;

  return (
    <section className="kb-workspace" aria-label={t("rag.ws.title")}>
      <header className="kb-head">
        <div>
          <p className="eyebrow">{t("rag.ws.eyebrow")}</p>
          <h2 className="kb-title">{t("rag.ws.title")}</h2>
          <p className="kb-lede">{t("rag.ws.description")}</p>
        </div>
        {props.onClose && (
          <button type="button" className="button small" onClick={props.onClose}>
            <ArrowLeft size={14} aria-hidden />
            {t("rag.ws.back")}
          </button>
        )}
      </header>
      {error && (
        <p className="kb-alert" role="alert">
          {error}
        </p>
      )}
      <SearchModelProgress />
      <div className="kb-body">
        <aside className="kb-list" aria-label={t("rag.ws.available")}>
          <label className="kb-search">
            <Search size={14} aria-hidden />
            <input
              type="search"
              aria-label={t("rag.ws.searchBase")}
              placeholder={t("rag.ws.searchPlaceholder")}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
          <button type="button" className="button small" disabled={creating} onClick={() => void create()}>
            {creating ? <Loader2 size={14} className="spin" aria-hidden /> : <Plus size={14} aria-hidden />}
            {t(creating ? "rag.ws.creating" : "rag.ws.newBase")}
          </button>
          {list.length === 0 ? (
            <p className="kb-muted">{t("rag.ws.createToStart")}</p>
          ) : shown.length === 0 ? (
            <p className="kb-muted">{t("rag.ws.noMatch")}</p>
          ) : (
            <ul>
              {shown.map((p) => (
                <li key={p.id}>
                  <button
                    type="button"
                    className="kb-list-item"
                    aria-current={p.id === selected ? "true" : undefined}
                    onClick={() => pick(p.id)}
                  >
                    <WikiIcon color={p.color} />
                    <span className="kb-list-name">{p.name}</span>
                    <span className="kb-muted">{wikiListCountText(p, t, tp)}</span>
                    {trust.waiting[p.id]?.length ? <span className="kb-trust-mark">{t("rag.trust.waitingShort")}</span> : null}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </aside>
        <div className="kb-detail">
          {wiki && summary ? (
            <>
              <header className="kb-detail-head">
                <WikiIcon color={wiki.color} large />
                <div>
                  <h3>{wiki.name}</h3>
                  <p className="kb-muted">{wikiDocumentsText(wiki, tp)}</p>
                </div>
                {props.onTry && (
                  <button
                    type="button"
                    className="button small"
                    onClick={() => {
                      props.onTry?.(wiki.id);
                      void wikiTrust.ask(wiki.id);
                    }}
                  >
                    <Sparkles size={14} aria-hidden />
                    {t("rag.ws.tryBase")}
                  </button>
                )}
              </header>
              <p className="kb-summary" role="status" aria-label={t("rag.ws.syncStatus")} data-tone={summary.tone}>
                <span>{summary.text}</span>
                {inFolders > 0 && <span className="kb-muted"> · {tp("rag.ws.docsInFolders", inFolders)}</span>}
              </p>
              <WikiTrustNotice projectId={wiki.id} />
              <LinkedFoldersPanel key={`folders-${wiki.id}`} projectId={wiki.id} onFolders={onFolders} />
              <section className="kb-advanced">
                <button
                  type="button"
                  className="kb-disclosure"
                  aria-expanded={advancedOpen}
                  onClick={() => setAdvancedOpen((open) => !open)}
                >
                  {advancedOpen ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
                  {t("rag.ws.advanced")}
                </button>
                {advancedOpen && (
                  <KnowledgeAdvancedTools
                    key={`tools-${wiki.id}`}
                    project={wiki}
                    folderRevision={folderRevision}
                    protectedProjectId={props.protectedProjectId}
                    refreshList={refresh}
                  />
                )}
              </section>
            </>
          ) : (
            <div className="kb-empty">
              <BookOpen size={28} aria-hidden />
              <h3>{t("rag.ws.emptyTitle")}</h3>
              <p className="kb-muted">{t("rag.ws.emptyText")}</p>
              <button type="button" className="button" data-tone="primary" disabled={creating} onClick={() => void create()}>
                {t(creating ? "rag.ws.creating" : "rag.ws.createBase")}
              </button>
            </div>
          )}
        </div>
      </div>
      <footer className="kb-foot kb-muted">
        <span>{t("rag.ws.footerOriginals")}</span>
        <span>{t("rag.ws.footerAuto")}</span>
      </footer>
    </section>
  );
}
