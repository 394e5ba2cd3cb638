import { useI18n } from "../i18n/i18n";
import { useKeyStoreKind } from "./keyStoreKind";
import "./keyStore.css";

/**
 * The one sentence the settings show once the core gave up the system key store (it did not
 * answer in time, or failed): keys are kept in a file only the user can read from then on.
 * Draws nothing otherwise.
 */
export function KeyStoreNotice() {
  const { t } = useI18n();
  const kind = useKeyStoreKind();
  if (kind !== "file-fallback") return null;
  return (
    <p className="calm-notice key-store-notice" role="status" data-testid="key-store-notice">
      {t("keys.storeFallback")}
    </p>
  );
}
