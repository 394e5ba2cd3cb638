import { useI18n } from "../i18n/i18n";
import { Switch } from "../shell/settings/layout";

/** The wizard's coach step: one switch, and how the coach works while it is on. */
export function ZazaduzudStep({
  titleId,
  enabled,
  cloudWithoutToken = false,
  onChange,
}: {
  titleId: string;
  enabled: boolean;
  /** The coach runs on Parlova Cloud and this computer holds no device token. */
  cloudWithoutToken?: boolean;
  onChange: (on: boolean) => void;
}) {
  const { t } = useI18n();
  return (
    <section className="ob-step">
      <h2 id={titleId}>{t("ob.wh.title")}</h2>
      <p className="ob-body">{t("ob.wh.body")}</p>
      <div className="ob-switch-row">
        <span>{t("ob.wh.toggle")}</span>
        <Switch checked={enabled} label={t("ob.wh.toggle")} onChange={onChange} />
      </div>
      {enabled && (
        <div className="ob-how" role="group" aria-label={t("ob.wh.how")}>
          <strong>{t("ob.wh.how")}</strong>
          <ol>
            <li>{t("ob.wh.how1")}</li>
            <li>{t("ob.wh.how2")}</li>
            <li>{t("ob.wh.how3")}</li>
          </ol>
          {cloudWithoutToken ? (
            <p className="ob-note" role="note" data-testid="ob-coach-no-token">
              {t("ob.wh.cloudNoToken")}
            </p>
          ) : (
            <p className="ob-note">
              {t("ob.wh.cloud")} {t("ob.wh.ownKey")}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
