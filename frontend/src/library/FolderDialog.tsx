import { useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { Check, X } from "lucide-react";
import type { Folder, KnowledgeProject } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { useDialogFocus } from "../shell/dialogFocus";
import type { FolderDraft } from "./FolderTreePanel";
import { FOLDER_COLORS, buildFolderTree, flattenTree, folderSubtreeIds } from "./folders";

/** Create or edit a project: name, colour, parent and linked wiki. */
export function FolderDialog({
  mode,
  folder,
  defaultParentId,
  folders,
  knowledgeProjects,
  onCancel,
  onSubmit,
}: {
  mode: "create" | "edit";
  folder: Folder | null;
  defaultParentId: string | null;
  folders: Folder[];
  knowledgeProjects: KnowledgeProject[];
  onCancel: () => void;
  onSubmit: (draft: FolderDraft) => void;
}) {
  const { t } = useI18n();
  const [name, setName] = useState(folder?.name ?? "");
  const [color, setColor] = useState<string | null>(folder?.color ?? null);
  const [parentId, setParentId] = useState<string | null>(folder ? folder.parentId : defaultParentId);
  const [projectId, setProjectId] = useState<string | null>(folder?.knowledgeProjectId ?? null);
  const nameField = useRef<HTMLInputElement>(null);
  const titleId = useRef(`folder-dialog-${crypto.randomUUID()}`).current;

  const form = useRef<HTMLFormElement>(null);
  useDialogFocus(form, { initialFocus: () => nameField.current });

  const excluded = folder ? folderSubtreeIds(folders, folder.id) : new Set<string>();
  const parents = flattenTree(buildFolderTree(folders)).filter((n) => !excluded.has(n.folder.id));
  const trimmed = name.trim();

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (trimmed === "") return;
    onSubmit({ name: trimmed, parentId, knowledgeProjectId: projectId, color });
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    }
  };

  const title = mode === "create" ? t("fd.dialogNew") : t("fd.dialogEdit");
  return createPortal(
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <form ref={form} className="folder-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} onSubmit={submit} onKeyDown={onKeyDown}>
        <header className="dialog-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-button" aria-label={t("common.close")} onClick={onCancel}>
            <X size={16} aria-hidden />
          </button>
        </header>
        <label className="field">
          <span>{t("fd.name")}</span>
          <input ref={nameField} value={name} maxLength={80} placeholder={t("fd.namePlaceholder")} onChange={(e) => setName(e.target.value)} />
        </label>
        <fieldset className="field">
          <legend>{t("fd.color")}</legend>
          <div className="swatches">
            {FOLDER_COLORS.map((c) => (
              <label key={c.id} className="swatch" title={t(`fd.color.${c.id}`)}>
                <input type="radio" name="folder-color" checked={color === c.value} onChange={() => setColor(c.value)} aria-label={t(`fd.color.${c.id}`)} />
                <span className="swatch-dot" style={{ background: c.value ?? "var(--text-3)" }} aria-hidden>
                  {color === c.value && <Check size={12} />}
                </span>
              </label>
            ))}
          </div>
        </fieldset>
        <label className="field">
          <span>{t("fd.parent")}</span>
          <select value={parentId ?? ""} onChange={(e) => setParentId(e.target.value || null)}>
            <option value="">{t("fd.parentRoot")}</option>
            {parents.map(({ folder: f, depth }) => (
              <option key={f.id} value={f.id}>
                {"\u00a0\u00a0".repeat(depth) + f.name}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span>{t("fd.kb")}</span>
          <select value={projectId ?? ""} onChange={(e) => setProjectId(e.target.value || null)}>
            <option value="">{t("fd.kbNone")}</option>
            {knowledgeProjects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
          <small className="field-hint">{t("fd.kbHint")}</small>
        </label>
        <footer className="dialog-actions">
          <button type="button" className="button" onClick={onCancel}>
            {t("fd.cancel")}
          </button>
          <button type="submit" className="button" data-tone="primary" disabled={trimmed === ""}>
            {mode === "create" ? t("fd.create") : t("fd.save")}
          </button>
        </footer>
      </form>
    </div>,
    document.body,
  );
}
