import { useI18n } from "../i18n/i18n";
import { useLinkedFolderWatcher } from "./folderWatcher";
import { badgeStatus } from "./status";

/** The running recording's wiki and the state of its folders. */
export function WikiSyncBadge({ project, ragEnabled }: { project: { id: string; name: string; documentCount?: number } | null; ragEnabled: boolean }) {
  const { t } = useI18n();
  // Folders are read only while the wiki is in use.
  const watcher = useLinkedFolderWatcher(ragEnabled ? (project?.id ?? null) : null);
  const name = project?.name ?? t("recv.noBase");
  const status = badgeStatus(ragEnabled, watcher, (project?.documentCount ?? 0) > 0, t);
  return (
    <section className="live-wiki" aria-label={t("recv.activeBase", { name })} data-health={status.health}>
      <strong>{name}</strong>
      <span className="live-wiki-line">{status.text}</span>
    </section>
  );
}
