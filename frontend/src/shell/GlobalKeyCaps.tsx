import { useI18n } from "../i18n/i18n";
import { KeyCaps } from "./KeyCaps";

/**
 * The key caps of a system-wide shortcut, marked as the Shortcuts settings mark them when
 * the keys do nothing on this desktop, so that no caps stand anywhere as if they worked.
 */
export function GlobalKeyCaps({ keys, off }: { keys: string[]; off: boolean }) {
  const { t } = useI18n();
  return (
    <span className="global-keycaps" data-off={off || undefined}>
      {off && (
        <span className="badge set-key-off" data-tone="muted">
          {t("set.hk.notActive")}
        </span>
      )}
      <KeyCaps keys={keys} />
    </span>
  );
}
