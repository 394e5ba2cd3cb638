import type { Folder } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { folderPathLabel } from "./folders";

/** What the workspace shows with no recording open; with folders, where the next recording goes. */
export function EmptyState({
  folders,
  recordFolderId,
  onRecordFolderChange,
}: {
  folders: Folder[];
  recordFolderId: string | null;
  onRecordFolderChange: (id: string | null) => void;
}) {
  const { t } = useI18n();
  const chosen = folders.find((f) => f.id === recordFolderId);
  return (
    <section className="empty-state">
      <span className="empty-mark" aria-hidden>
        <span className="brand-dot" />
      </span>
      {folders.length > 0 && (
        <div className="record-into">
          <label className="field">
            <span>{t("fd.recordInto")}</span>
            <span className="record-into-row">
              <span className="folder-dot" style={{ background: chosen?.color ?? "var(--text-3)" }} aria-hidden />
              <select value={recordFolderId ?? ""} onChange={(e) => onRecordFolderChange(e.target.value || null)}>
                <option value="">{t("fd.recordIntoNone")}</option>
                {folders.map((f) => (
                  <option key={f.id} value={f.id}>
                    {folderPathLabel(folders, f.id)}
                  </option>
                ))}
              </select>
            </span>
          </label>
          <p className="field-hint">{t("fd.recordIntoHint")}</p>
        </div>
      )}
    </section>
  );
}
