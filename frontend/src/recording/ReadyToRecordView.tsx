import { useId } from "react";
import { Check, Mic, MinusCircle } from "lucide-react";
import type { Folder } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { folderPathLabel } from "../library/folders";
import type { RagProject } from "../knowledge/knowledgeApi";
import { WikiPicker } from "../knowledge/WikiPicker";

export interface ReadyToRecordViewProps {
  onRecord?: () => void;
  /** Knowledge projects the coach may use. */
  projects: RagProject[];
  selectedProjectId: string | null;
  onProjectChange: (id: string | null) => void;
  folders: Folder[];
  recordFolderId: string | null;
  onRecordFolderChange: (id: string | null) => void;
  onManageKnowledge?: () => void;
  /** Opens a consultation with the coach; absent until there is one. */
  onConsult?: () => void;
  onOpenCoachSettings: () => void;
  coachEnabled: boolean;
  /** The coach's automatic help is on. */
  autoHelp: boolean;
  ragEnabled: boolean;
  captureControlsInDock: boolean;
  recordingUnavailable: boolean;
  recordingUnavailableReason?: string;
}

/** The main area when nothing is recorded or open: where the next recording goes, and what is ready. */
export function ReadyToRecordView(props: ReadyToRecordViewProps) {
  const { t } = useI18n();
  const folderId = useId();
  const { folders, projects } = props;
  const chosenFolder = folders.find((f) => f.id === props.recordFolderId);
  const chosenProject = projects.some((p) => p.id === props.selectedProjectId) ? props.selectedProjectId : null;

  return (
    <section className="ready-view" aria-label={t("empty.aria")}>
      <header className="ready-head">
        <p className="eyebrow">{t("empty.eyebrow")}</p>
        <h1 className="ready-title">{t("empty.title")}</h1>
        <p className="ready-lede">{t("empty.lede")}</p>
      </header>

      {folders.length > 0 && (
        <div className="record-into">
          <label className="field" htmlFor={folderId}>
            <span>{t("fd.recordInto")}</span>
          </label>
          <span className="record-into-row">
            <span className="folder-dot" style={{ background: chosenFolder?.color ?? "var(--text-3)" }} aria-hidden />
            <select id={folderId} value={chosenFolder?.id ?? ""} onChange={(e) => props.onRecordFolderChange(e.target.value || null)}>
              <option value="">{t("fd.recordIntoNone")}</option>
              {folders.map((f) => (
                <option key={f.id} value={f.id}>
                  {folderPathLabel(folders, f.id)}
                </option>
              ))}
            </select>
          </span>
          <p className="field-hint">{t("fd.recordIntoHint")}</p>
        </div>
      )}

      <div className="record-into">
        <WikiPicker
          wikis={projects}
          chosenId={chosenProject}
          onChange={props.onProjectChange}
          onManage={props.onManageKnowledge}
          disabled={!props.ragEnabled || !props.onProjectChange}
          label={t("empty.project")}
        />
        {!props.ragEnabled ? (
          <p className="field-hint">{t("empty.ragOff")}</p>
        ) : (
          chosenProject && <p className="field-hint">{t("empty.syncNote")}</p>
        )}
      </div>

      <ul className="ready-list" aria-label={t("empty.readiness")}>
        <li>
          <Check size={14} aria-hidden />
          <span>{t("empty.audioPerms")}</span>
          <span className="ready-hint">{t("empty.audioPermsHint")}</span>
        </li>
        <li data-off={!props.autoHelp || undefined}>
          {props.autoHelp ? <Check size={14} aria-hidden /> : <MinusCircle size={14} aria-hidden />}
          <span>{t("empty.autoHelp")}</span>
          <span className="ready-hint">{t(props.autoHelp ? "empty.on" : "empty.offInSettings")}</span>
        </li>
      </ul>

      {props.recordingUnavailable && (
        <p className="ready-unavailable" role="status">
          {props.recordingUnavailableReason || t("empty.unavailableDefault")}
        </p>
      )}

      <p className="ready-consult">
        <span>{t("empty.checkBase")}</span>{" "}
        {props.coachEnabled && props.onConsult ? (
          <button type="button" className="link-button" onClick={props.onConsult}>
            {t("empty.consultCoach")}
          </button>
        ) : (
          <button type="button" className="link-button" onClick={props.onOpenCoachSettings}>
            {t("empty.consultSetup")}
          </button>
        )}
        {!props.coachEnabled && <span className="ready-hint"> {t("empty.enableZazaduzud")}</span>}
      </p>

      {!props.captureControlsInDock && (
        <button type="button" className="button ready-start" data-tone="primary" disabled={props.recordingUnavailable || !props.onRecord} onClick={props.onRecord}>
          <Mic size={16} aria-hidden />
          {t("empty.start")}
        </button>
      )}
    </section>
  );
}
