import { useId } from "react";
import { MicOff } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import type { RagProject } from "../knowledge/knowledgeApi";
import { WikiPicker } from "../knowledge/WikiPicker";

/** The centre view of a consultation without recording: its wiki and its instructions. */
export function ConsultationSetup({
  projects,
  projectId,
  onProjectChange,
  onManageWikis,
  systemDoc,
  draftDoc,
  onDraftChange,
  onDocChange,
  ragEnabled,
}: {
  projects: readonly RagProject[];
  projectId: string | null;
  onProjectChange: (id: string | null) => void;
  /** "Manage wikis" in the picker: opens the wiki workspace. */
  onManageWikis?: () => void;
  systemDoc: string;
  draftDoc: string;
  onDraftChange: (text: string) => void;
  onDocChange: (text: string) => void;
  ragEnabled: boolean;
}) {
  const { t } = useI18n();
  const draftId = useId();
  const project = projects.find((p) => p.id === projectId) ?? null;
  const prompt = project?.prompt?.trim() ? project.prompt : null;
  const pending = draftDoc !== systemDoc;
  return (
    <section className="consult" aria-label={t("consult.aria")} data-testid="consultation">
      <span className="consult-badge">
        <MicOff size={12} aria-hidden /> {t("consult.micOff")}
      </span>
      <p className="consult-eyebrow">{t("consult.eyebrow")}</p>
      <h1>{t("consult.title")}</h1>
      <p className="consult-lede">{t("consult.description")}</p>

      <WikiPicker
        wikis={projects}
        chosenId={project?.id ?? null}
        onChange={onProjectChange}
        onManage={onManageWikis}
        disabled={!ragEnabled}
        label={t("consult.consultIn")}
      />
      {project && (
        <div className="consult-base" role="group" aria-label={t("consult.baseInstructionsAria", { name: project.name })}>
          <strong>
            {t("consult.baseInstructions", { name: project.name })}
            {!ragEnabled && t("consult.inactive")}
          </strong>
          <p className="coach-muted">{t(ragEnabled ? "consult.appliedFromBase" : "consult.notApplied")}</p>
          <p>{prompt ?? t("consult.noOwnInstructions")}</p>
        </div>
      )}
      {!ragEnabled && <p className="coach-muted">{t("consult.ragOff")}</p>}

      <label className="set-label" htmlFor={draftId}>
        {t("consult.globalInstructions")}
      </label>
      <p className="coach-muted">{t(ragEnabled ? "consult.optionalCombined" : "consult.optionalAlways")}</p>
      <textarea
        id={draftId}
        className="set-textarea"
        rows={5}
        value={draftDoc}
        placeholder={t("consult.placeholder")}
        onChange={(e) => onDraftChange(e.target.value)}
      />
      <p className="coach-muted">
        {pending ? t("consult.pending") : t(systemDoc.trim() !== "" ? "consult.inUse" : "consult.noneApplied")} {t("consult.keptSession")}
      </p>
      <button type="button" className="button" disabled={!pending} onClick={() => onDocChange(draftDoc)}>
        {t("consult.apply")}
      </button>
    </section>
  );
}
