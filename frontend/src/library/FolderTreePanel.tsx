import { useState, type DragEvent, type ReactNode } from "react";
import { ChevronDown, ChevronRight, Folder as FolderIcon, FolderPlus, Inbox, Layers, Pencil, Plus, Trash2 } from "lucide-react";
import type { Folder, KnowledgeProject, Recording } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { ConfirmDialog } from "../shell/ConfirmDialog";
import { FolderDialog } from "./FolderDialog";
import {
  DRAG_FOLDER,
  DRAG_RECORDINGS,
  buildFolderTree,
  canMoveFolder,
  countRecordingsByFolder,
  sameFilter,
  type FolderFilter,
  type FolderNode,
} from "./folders";

export interface FolderDraft {
  name: string;
  parentId: string | null;
  knowledgeProjectId: string | null;
  color: string | null;
}

export interface FolderTreePanelProps {
  folders: Folder[];
  recordings: Recording[];
  filter: FolderFilter;
  onFilterChange: (filter: FolderFilter) => void;
  knowledgeProjects: KnowledgeProject[];
  onCreate: (draft: FolderDraft) => void;
  onUpdate: (id: string, draft: FolderDraft) => void;
  onDelete: (id: string) => void;
  onDropRecordings: (ids: string[], target: string | null) => void;
  onDropFolder: (id: string, target: string | null) => void;
  /** A recordings drag from the list is under way. */
  dragActive: boolean;
  assistant?: ReactNode;
}

type Dialog = { mode: "create"; parentId: string | null } | { mode: "edit"; folder: Folder } | null;

const NONE_TARGET = "__none__";

function isAcceptedDrag(e: DragEvent): boolean {
  const types = e.dataTransfer.types;
  return types.includes(DRAG_RECORDINGS) || types.includes(DRAG_FOLDER);
}

/** The projects: a tree of folders with counts, a filter for the list and a drop target. */
export function FolderTreePanel(props: FolderTreePanelProps) {
  const { folders, filter, dragActive } = props;
  const { t } = useI18n();
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const [dialog, setDialog] = useState<Dialog>(null);
  const [deleting, setDeleting] = useState<Folder | null>(null);
  const [over, setOver] = useState<string | null>(null);

  const tree = buildFolderTree(folders);
  const counts = countRecordingsByFolder(folders, props.recordings);

  const dropState = (key: string) => (over === key ? "over" : dragActive ? "available" : undefined);

  const dropHandlers = (key: string, target: string | null) => ({
    onDragOver: (e: DragEvent) => {
      if (!isAcceptedDrag(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      if (over !== key) setOver(key);
    },
    onDragLeave: (e: DragEvent) => {
      const into = e.relatedTarget as Node | null;
      if (into && e.currentTarget.contains(into)) return;
      setOver((current) => (current === key ? null : current));
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      setOver(null);
      if (e.dataTransfer.types.includes(DRAG_RECORDINGS)) {
        try {
          const ids: unknown = JSON.parse(e.dataTransfer.getData(DRAG_RECORDINGS));
          if (Array.isArray(ids) && ids.length > 0) props.onDropRecordings(ids.map(String), target);
        } catch {
          // not ours after all
        }
        return;
      }
      const id = e.dataTransfer.getData(DRAG_FOLDER);
      if (id && id !== target && canMoveFolder(folders, id, target)) props.onDropFolder(id, target);
    },
  });

  const toggle = (id: string) =>
    setHidden((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const renderNode = (node: FolderNode): ReactNode => {
    const { folder, depth, children } = node;
    const expanded = !hidden.has(folder.id);
    const current = sameFilter(filter, { folderId: folder.id });
    const drop = dropState(folder.id);
    return (
      <li key={folder.id}>
        <div
          className="tree-row"
          style={{ paddingLeft: 4 + 14 * depth }}
          data-drop={drop}
          data-current={current || undefined}
          draggable
          onDragStart={(e) => {
            e.dataTransfer.setData(DRAG_FOLDER, folder.id);
            e.dataTransfer.effectAllowed = "move";
          }}
          {...dropHandlers(folder.id, folder.id)}
        >
          {children.length > 0 ? (
            <button
              type="button"
              className="twisty"
              aria-label={expanded ? t("fd.collapse", { name: folder.name }) : t("fd.expand", { name: folder.name })}
              aria-expanded={expanded}
              onClick={() => toggle(folder.id)}
            >
              {expanded ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
            </button>
          ) : (
            <span className="twisty-space" />
          )}
          <button
            type="button"
            className="tree-main"
            aria-current={current || undefined}
            aria-pressed={current}
            title={folder.name}
            onClick={() => props.onFilterChange({ folderId: folder.id })}
          >
            <FolderIcon size={14} className="tree-icon" style={{ color: folder.color ?? "var(--text-3)" }} aria-hidden />
            <span className="ellipsis">{folder.name}</span>
            <span className="tree-count">{counts.get(folder.id) ?? 0}</span>
          </button>
          {!drop && (
            <span className="tree-actions">
              <button type="button" className="icon-button tiny" aria-label={t("fd.newSub", { name: folder.name })} title={t("fd.newSub", { name: folder.name })} onClick={() => setDialog({ mode: "create", parentId: folder.id })}>
                <Plus size={12} aria-hidden />
              </button>
              <button type="button" className="icon-button tiny" aria-label={t("fd.edit", { name: folder.name })} title={t("fd.edit", { name: folder.name })} onClick={() => setDialog({ mode: "edit", folder })}>
                <Pencil size={12} aria-hidden />
              </button>
              <button type="button" className="icon-button tiny danger" aria-label={t("fd.delete", { name: folder.name })} title={t("fd.delete", { name: folder.name })} onClick={() => setDeleting(folder)}>
                <Trash2 size={12} aria-hidden />
              </button>
            </span>
          )}
        </div>
        {expanded && children.length > 0 && <ul className="tree-children">{children.map(renderNode)}</ul>}
      </li>
    );
  };

  const deleteTarget = (() => {
    if (!deleting) return "";
    const parent = deleting.parentId === null ? undefined : folders.find((f) => f.id === deleting.parentId);
    return parent ? parent.name : t("fd.deleteTargetRoot");
  })();

  return (
    <section className="folder-panel" aria-label={t("fd.projects")}>
      <header className="folder-panel-header">
        <h3>{t("fd.projects")}</h3>
        {props.assistant}
        <button type="button" className="icon-button" aria-label={t("fd.new")} title={t("fd.new")} onClick={() => setDialog({ mode: "create", parentId: null })}>
          <FolderPlus size={15} aria-hidden />
        </button>
      </header>
      <ul className="tree" aria-label={t("fd.treeAria")}>
        <li>
          <div className="tree-row" data-current={filter === "all" || undefined}>
            <span className="twisty-space" />
            <button type="button" className="tree-main" aria-current={filter === "all" || undefined} aria-pressed={filter === "all"} onClick={() => props.onFilterChange("all")}>
              <Layers size={14} className="tree-icon" aria-hidden />
              <span className="ellipsis">{t("fd.all")}</span>
              <span className="tree-count">{props.recordings.length}</span>
            </button>
          </div>
        </li>
        {tree.map(renderNode)}
        <li>
          <div className="tree-row" data-drop={dropState(NONE_TARGET)} data-current={filter === "none" || undefined} {...dropHandlers(NONE_TARGET, null)}>
            <span className="twisty-space" />
            <button type="button" className="tree-main" aria-current={filter === "none" || undefined} aria-pressed={filter === "none"} onClick={() => props.onFilterChange("none")}>
              <Inbox size={14} className="tree-icon" aria-hidden />
              <span className="ellipsis">{t("fd.none")}</span>
              <span className="tree-count">{counts.get("none") ?? 0}</span>
            </button>
          </div>
        </li>
      </ul>
      {dragActive && <p className="tree-hint">{t("fd.dropHint")}</p>}
      {folders.length === 0 && !dragActive && (
        <button type="button" className="tree-cta" onClick={() => setDialog({ mode: "create", parentId: null })}>
          <strong>{t("fd.createFirst")}</strong>
          <span>{t("fd.emptyTree")}</span>
        </button>
      )}
      {dialog && (
        <FolderDialog
          mode={dialog.mode}
          folder={dialog.mode === "edit" ? dialog.folder : null}
          defaultParentId={dialog.mode === "create" ? dialog.parentId : null}
          folders={folders}
          knowledgeProjects={props.knowledgeProjects}
          onCancel={() => setDialog(null)}
          onSubmit={(draft) => {
            const current = dialog;
            setDialog(null);
            if (current.mode === "create") props.onCreate(draft);
            else props.onUpdate(current.folder.id, draft);
          }}
        />
      )}
      <ConfirmDialog
        open={deleting !== null}
        tone="danger"
        title={t("fd.deleteTitle")}
        message={t("fd.deleteMessage", { name: deleting?.name ?? "", target: deleteTarget })}
        confirmLabel={t("fd.deleteConfirm")}
        cancelLabel={t("fd.cancel")}
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          const id = deleting!.id;
          setDeleting(null);
          props.onDelete(id);
        }}
      />
    </section>
  );
}
