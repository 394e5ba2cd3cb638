import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { BookOpen, FileAudio, PanelLeftClose, PanelLeftOpen, Search, Trash2, X } from "lucide-react";
import type { Folder, KnowledgeProject, Recording } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { ConfirmDialog } from "../shell/ConfirmDialog";
import { modifierLabel } from "../shell/platformInfo";
import { FolderTreePanel, type FolderDraft } from "./FolderTreePanel";
import { filterRecordingsByFolder, type FolderFilter } from "./folders";
import { padCount } from "./format";
import { MoveToMenu } from "./MoveToMenu";
import { RecordingsList } from "./RecordingsList";

export interface FolderPanelProps {
  folders: Folder[];
  knowledgeProjects: KnowledgeProject[];
  filter: FolderFilter;
  onFilterChange: (filter: FolderFilter) => void;
  onCreate: (draft: FolderDraft) => void;
  onUpdate: (id: string, draft: FolderDraft) => void;
  onDelete: (id: string) => void;
  onMoveFolder: (id: string, parentId: string | null) => void;
  onMoveRecordings: (ids: string[], folderId: string | null) => void;
  /** The folder assistant's banner and button, when it is offered. */
  suggestionBanner?: ReactNode;
  assistant?: ReactNode;
}

export interface SidebarProps {
  recordings: Recording[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  onDeleteRecordings?: (ids: string[]) => void;
  onImportAudio?: () => void;
  onOpenKnowledge?: () => void;
  knowledgeOpen: boolean;
  collapsed: boolean;
  onToggleCollapse: () => void;
  /** The window is narrow: the sidebar stays folded and opens as a drawer. */
  collapseLocked: boolean;
  folderPanel?: FolderPanelProps;
  /** Why the recordings could not be listed; the list is then unknown, not empty. */
  loadError?: string | null;
  onRetryLoad?: () => void;
  /** Recordings the core could not read and left out of the list. */
  unreadableCount?: number;
  /** Recordings whose audio is safe but which are not in the list yet (the disk is full, say). */
  waiting?: { count: number; noSpace: boolean };
}

/** The library column: search, projects, the recordings list and its select mode. */
export function Sidebar(props: SidebarProps) {
  const { recordings, folderPanel, collapsed, collapseLocked } = props;
  const { t, tp } = useI18n();
  const [search, setSearch] = useState("");
  const [selectMode, setSelectMode] = useState(false);
  const [checked, setChecked] = useState<ReadonlySet<string>>(new Set());
  const [dragCount, setDragCount] = useState<number | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const railButton = useRef<HTMLButtonElement>(null);

  const leaveSelectMode = () => {
    setSelectMode(false);
    setChecked(new Set());
  };

  const rows = useMemo(() => {
    const inFilter = folderPanel ? filterRecordingsByFolder(folderPanel.folders, recordings, folderPanel.filter) : recordings;
    if (search.trim() === "") return inFilter;
    const needle = search.toLowerCase();
    return inFilter.filter((r) => r.title.toLowerCase().includes(needle));
  }, [recordings, folderPanel, search]);

  // A narrow window forces the rail; widening it closes the drawer.
  useEffect(() => {
    if (!collapseLocked) setDrawerOpen(false);
  }, [collapseLocked]);

  const closeDrawer = () => {
    setDrawerOpen(false);
    railButton.current?.focus();
  };

  useEffect(() => {
    if (!drawerOpen) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setDrawerOpen(false);
        railButton.current?.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [drawerOpen]);

  const emptyMessage =
    props.loadError != null
      ? ""
      : recordings.length === 0
      ? t("sb.noRecordings")
      : search.trim() !== ""
        ? t("sb.noMatch", { query: search })
        : t("fd.filterNone");

  const onRowClick = (recording: Recording, inDrawer: boolean) => {
    if (selectMode && !inDrawer) {
      setChecked((set) => {
        const next = new Set(set);
        if (next.has(recording.id)) next.delete(recording.id);
        else next.add(recording.id);
        return next;
      });
      return;
    }
    props.onSelect(recording.id);
    if (inDrawer) closeDrawer();
  };

  const panel = folderPanel && (
    <>
      <FolderTreePanel
        folders={folderPanel.folders}
        recordings={recordings}
        filter={folderPanel.filter}
        onFilterChange={(filter) => {
          leaveSelectMode();
          folderPanel.onFilterChange(filter);
        }}
        knowledgeProjects={folderPanel.knowledgeProjects}
        onCreate={folderPanel.onCreate}
        onUpdate={folderPanel.onUpdate}
        onDelete={folderPanel.onDelete}
        onDropFolder={folderPanel.onMoveFolder}
        onDropRecordings={(ids, target) => {
          setDragCount(null);
          leaveSelectMode();
          folderPanel.onMoveRecordings(ids, target);
        }}
        dragActive={dragCount !== null}
        assistant={folderPanel.assistant}
      />
      {folderPanel.suggestionBanner}
    </>
  );

  const count = padCount(recordings.length);
  const header = (inDrawer: boolean) => (
    <header className="sb-header">
      <h2 className="sb-title">{t("sb.recordings")}</h2>
      <span className="sb-count">{count}</span>
      <span className="sb-header-actions">
        {!inDrawer && props.onImportAudio && (
          <button type="button" className="icon-button" aria-label={t("sb.importAudio")} title={t("sb.importAudioTitle")} onClick={props.onImportAudio}>
            <FileAudio size={16} aria-hidden />
          </button>
        )}
        {inDrawer ? (
          <button type="button" className="icon-button" aria-label={t("sb.closeMenu")} title={t("sb.closeMenu")} onClick={closeDrawer} data-autofocus>
            <X size={16} aria-hidden />
          </button>
        ) : (
          <button type="button" className="icon-button" aria-label={t("sb.collapse")} title={t("sb.collapse")} onClick={props.onToggleCollapse}>
            <PanelLeftClose size={16} aria-hidden />
          </button>
        )}
      </span>
    </header>
  );

  const searchField = (
    <label className="sb-search">
      <Search size={14} aria-hidden />
      <input
        type="search"
        value={search}
        placeholder={t("sb.filterPlaceholder")}
        aria-label={t("sb.filterAria")}
        onChange={(e) => setSearch(e.target.value)}
      />
    </label>
  );

  const footer = (inDrawer: boolean) => (
    <footer className="sb-footer">
      {props.onOpenKnowledge && (
        <button
          type="button"
          className="button ghost small"
          aria-current={props.knowledgeOpen ? "page" : undefined}
          onClick={() => {
            props.onOpenKnowledge?.();
            if (inDrawer) closeDrawer();
          }}
        >
          <BookOpen size={14} aria-hidden />
          {t("sb.knowledgeBases")}
        </button>
      )}
      <span className="sb-hint">
        <kbd>{`${modifierLabel()} K`}</kbd> {t("sb.search")}
      </span>
    </footer>
  );

  const waitingCount = props.loadError == null ? (props.waiting?.count ?? 0) : 0;
  const notices = (props.loadError != null || (props.unreadableCount ?? 0) > 0 || waitingCount > 0) && (
    <div className="sb-notices">
      {props.loadError != null && (
        <p className="sb-notice error" role="alert">
          {t("sb.loadFailed", { error: props.loadError })}{" "}
          {props.onRetryLoad && (
            <button type="button" className="link-button" onClick={props.onRetryLoad}>
              {t("sb.retryLoad")}
            </button>
          )}
        </p>
      )}
      {props.loadError == null && (props.unreadableCount ?? 0) > 0 && (
        <p className="sb-notice warning" role="status">
          {tp("sb.unreadable", props.unreadableCount ?? 0)}
        </p>
      )}
      {waitingCount > 0 && (
        <p className="sb-notice warning" role="status">
          {tp(props.waiting?.noSpace ? "sb.waitingNoSpace" : "sb.waiting", waitingCount)}{" "}
          {props.onRetryLoad && (
            <button type="button" className="link-button" onClick={props.onRetryLoad}>
              {t("sb.retryLoad")}
            </button>
          )}
        </p>
      )}
    </div>
  );

  const list = (inDrawer: boolean) => (
    <RecordingsList
      rows={rows}
      folders={folderPanel?.folders ?? []}
      filter={folderPanel?.filter ?? "all"}
      selectedId={props.selectedId}
      selectMode={selectMode && !inDrawer}
      checked={checked}
      draggable={Boolean(folderPanel)}
      emptyMessage={emptyMessage}
      onRowClick={(r) => onRowClick(r, inDrawer)}
      onDragCount={setDragCount}
    />
  );

  if (collapsed) {
    return (
      <aside className="sidebar rail" aria-label={t("sb.recordings")}>
        <button
          ref={railButton}
          type="button"
          className="icon-button"
          aria-label={collapseLocked ? t("sb.openRecordings") : t("sb.expandRecordings")}
          title={collapseLocked ? t("sb.openMenuTitle") : t("sb.expandRecordings")}
          aria-expanded={collapseLocked ? drawerOpen : undefined}
          onClick={collapseLocked ? () => setDrawerOpen((o) => !o) : props.onToggleCollapse}
        >
          <PanelLeftOpen size={16} aria-hidden />
        </button>
        {props.onImportAudio && (
          <button type="button" className="icon-button" aria-label={t("sb.importAudio")} title={t("sb.importAudio")} onClick={props.onImportAudio}>
            <FileAudio size={16} aria-hidden />
          </button>
        )}
        {props.onOpenKnowledge && (
          <button
            type="button"
            className="icon-button"
            aria-label={t("sb.knowledgeBases")}
            title={t("sb.knowledgeBases")}
            aria-current={props.knowledgeOpen ? "page" : undefined}
            onClick={props.onOpenKnowledge}
          >
            <BookOpen size={16} aria-hidden />
          </button>
        )}
        <span className="rail-count" title={tp("sb.countTitle", recordings.length)}>
          {count}
        </span>
        {drawerOpen && (
          <Drawer label={t("sb.recordings")}>
            {header(true)}
            {searchField}
            {panel}
            {notices}
            {list(true)}
            {footer(true)}
          </Drawer>
        )}
      </aside>
    );
  }

  const showToolbar = Boolean(folderPanel) && recordings.length > 0;
  const filterName = (() => {
    const filter = folderPanel?.filter ?? "all";
    if (filter === "all") return t("fd.all");
    if (filter === "none") return t("fd.none");
    return folderPanel?.folders.find((f) => f.id === filter.folderId)?.name ?? t("fd.all");
  })();
  const allShownChecked = checked.size === rows.length;

  return (
    <aside className="sidebar" aria-label={t("sb.recordings")}>
      {header(false)}
      {searchField}
      {panel}
      {showToolbar && (
        <div className="list-toolbar">
          <span className="list-toolbar-title ellipsis" title={filterName}>
            {filterName}
          </span>
          <span className="list-toolbar-count">{rows.length}</span>
          <button
            type="button"
            className="button ghost small"
            aria-pressed={selectMode}
            onClick={() => (selectMode ? leaveSelectMode() : setSelectMode(true))}
          >
            {selectMode ? t("fd.selectDone") : t("fd.select")}
          </button>
        </div>
      )}
      {notices}
      {list(false)}
      {showToolbar && selectMode && folderPanel && (
        <div className="selection-bar" role="region" aria-label={t("fd.selectionAria")}>
          <span aria-live="polite">{tp("fd.selectedCount", checked.size)}</span>
          <button
            type="button"
            className="link-button"
            onClick={() => setChecked(allShownChecked ? new Set() : new Set(rows.map((r) => r.id)))}
          >
            {allShownChecked ? (rows.length === 0 ? t("fd.selectAll") : t("fd.selectNone")) : t("fd.selectAll")}
          </button>
          <MoveToMenu
            folders={folderPanel.folders}
            disabled={checked.size === 0}
            onMove={(folderId) => {
              const ids = [...checked];
              leaveSelectMode();
              folderPanel.onMoveRecordings(ids, folderId);
            }}
          />
          {props.onDeleteRecordings && (
            <button
              type="button"
              className="icon-button danger"
              aria-label={t("fd.deleteSelected")}
              title={t("fd.deleteSelected")}
              disabled={checked.size === 0}
              onClick={() => setConfirmDelete(true)}
            >
              <Trash2 size={15} aria-hidden />
            </button>
          )}
        </div>
      )}
      <ConfirmDialog
        open={confirmDelete}
        tone="danger"
        title={tp("fd.deleteRecsTitle", checked.size)}
        message={t("fd.deleteRecsMessage")}
        confirmLabel={t("fd.deleteRecsConfirm")}
        cancelLabel={t("common.cancel")}
        onCancel={() => setConfirmDelete(false)}
        onConfirm={() => {
          setConfirmDelete(false);
          const ids = [...checked];
          props.onDeleteRecordings?.(ids);
          leaveSelectMode();
        }}
      />
      {footer(false)}
    </aside>
  );
}

function Drawer({ label, children }: { label: string; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>("[data-autofocus]")?.focus();
  }, []);
  return (
    <div ref={ref} className="sb-drawer" role="dialog" aria-modal="false" aria-label={label}>
      {children}
    </div>
  );
}
