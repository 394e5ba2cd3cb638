import { useEffect, type ReactNode } from "react";
import { useI18n } from "../i18n/i18n";
import { deviceToken, tokenMissingText, useDeviceToken } from "./deviceToken";
import "./cloudToken.css";

/**
 * The one sentence shown where Parlova Cloud is chosen and this computer holds no device
 * token: what is missing, where it goes, and that another service works instead. Draws
 * nothing while a token is held (or before the core has answered). `about` names what uses
 * the cloud when it is not the service chosen beside the notice: the help detector.
 */
export function CloudTokenNotice({
  id,
  active = true,
  about = "service",
}: {
  /** For a control the notice explains (aria-describedby). */
  id?: string;
  active?: boolean;
  about?: "service" | "detector";
}) {
  const { t } = useI18n();
  const token = useDeviceToken();
  // Asked again whenever the notice could show: the token may have been put in place since.
  useEffect(() => {
    if (active) void deviceToken.refresh();
  }, [active]);
  if (!active || !token.known || token.held) return null;
  const text =
    about === "detector"
      ? token.file
        ? t("cloud.token.detector", { file: token.file })
        : t("cloud.token.detectorNoFile")
      : tokenMissingText(token);
  return (
    <p id={id} className="calm-notice cloud-token-notice" role="note" data-testid="cloud-token-notice">
      {text}
    </p>
  );
}

/**
 * The dock's cloud slot: while no token is held, one short line and a link to the
 * transcription settings, where the whole sentence stands; else what the slot normally shows.
 */
export function CloudDockSlot({ children, onOpenSettings }: { children: ReactNode; onOpenSettings: () => void }) {
  const { t } = useI18n();
  const token = useDeviceToken();
  if (!(token.known && !token.held)) return <>{children}</>;
  return (
    <p className="calm-notice cloud-token-notice" role="note" data-compact data-testid="cloud-token-notice">
      <span>{t("cloud.token.short")}</span>
      <button type="button" className="link-button" onClick={onOpenSettings}>
        {t("cloud.token.settings")}
      </button>
    </p>
  );
}
