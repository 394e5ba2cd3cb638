import { useEffect, type ReactNode } from "react";
import { useI18n } from "../i18n/i18n";
import { deviceToken, tokenMissingText, useDeviceToken } from "./deviceToken";
import "./cloudToken.css";

/**
 * The one sentence shown where Parlova Cloud is chosen and this computer holds no device
 * token: what is missing, where it goes, and that another service works instead. Draws
 * nothing while a token is held (or before the core has answered).
 */
export function CloudTokenNotice({ active = true, compact = false }: { active?: boolean; compact?: boolean }) {
  useI18n();
  const token = useDeviceToken();
  // Asked again whenever the notice could show: the token may have been put in place since.
  useEffect(() => {
    if (active) void deviceToken.refresh();
  }, [active]);
  if (!active || !token.known || token.held) return null;
  return (
    <p className="calm-notice cloud-token-notice" role="note" data-compact={compact || undefined} data-testid="cloud-token-notice">
      {tokenMissingText(token)}
    </p>
  );
}

/** The dock's cloud slot: the notice while no token is held, else what the slot normally shows. */
export function CloudDockSlot({ children }: { children: ReactNode }) {
  const token = useDeviceToken();
  if (token.known && !token.held) return <CloudTokenNotice compact />;
  return <>{children}</>;
}
