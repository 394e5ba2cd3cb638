import { useRef } from "react";
import { createPortal } from "react-dom";
import { Loader2, ShieldAlert, ShieldQuestion } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { useDialogFocus } from "../shell/dialogFocus";
import { useWikiTrust, useWikiTrustState, wikiTrust, type WikiTrustStore } from "./wikiTrust";
import "./knowledge.css";

/** The question asked before a companion wiki's own program runs: what, from where, which fingerprint. */
export function WikiTrustDialog({ store = wikiTrust }: { store?: WikiTrustStore }) {
  const { request } = useWikiTrustState(store);
  if (!request) return null;
  return createPortal(<OpenTrustDialog store={store} />, document.body);
}

function OpenTrustDialog({ store }: { store: WikiTrustStore }) {
  const { t } = useI18n();
  const request = useWikiTrustState(store).request!;
  const dialog = useRef<HTMLDivElement>(null);
  const notNow = useRef<HTMLButtonElement>(null);
  const titleId = useRef(`trust-title-${crypto.randomUUID()}`).current;

  useDialogFocus(dialog, { initialFocus: () => notNow.current, onEscape: () => store.dismiss() });

  return (
    <div className="modal-backdrop trust-backdrop" onMouseDown={(e) => e.target === e.currentTarget && store.dismiss()}>
      <div ref={dialog} className="confirm-dialog trust-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="confirm-icon" aria-hidden>
          <ShieldQuestion size={20} />
        </div>
        <h2 id={titleId} className="confirm-title">
          {t("rag.trust.title")}
        </h2>
        <p className="confirm-message">{t("rag.trust.intro")}</p>
        {request.entries.map((entry) => (
          <dl key={entry.launcher} className="trust-facts">
            <dt>{t("rag.trust.project")}</dt>
            <dd>
              <code>{entry.projectFolder}</code>
            </dd>
            <dt>{t("rag.trust.launcher")}</dt>
            <dd>
              <code>{entry.launcher}</code>
            </dd>
            <dt>{t("rag.trust.command")}</dt>
            <dd>
              <code>{entry.command}</code>
            </dd>
            <dt>{t("rag.trust.fingerprint")}</dt>
            <dd>
              <code title={entry.fingerprint}>{entry.shortFingerprint}</code>
            </dd>
          </dl>
        ))}
        <p className="kb-muted">{t("rag.trust.fingerprintHint")}</p>
        {request.error && (
          <p className="kb-alert" role="alert">
            {t("rag.trust.failed", { error: request.error })}
          </p>
        )}
        <div className="confirm-actions">
          <button ref={notNow} type="button" className="button" onClick={store.dismiss}>
            {t("rag.trust.notNow")}
          </button>
          <button type="button" className="button" data-tone="primary" disabled={request.busy} onClick={() => void store.trustShown()}>
            {request.busy && <Loader2 size={14} className="spin" aria-hidden />}
            {t("rag.trust.trust")}
          </button>
        </div>
      </div>
    </div>
  );
}

/** "Waits for your trust" with the action that opens the dialog; nothing while the wiki's server is trusted. */
export function WikiTrustNotice({
  projectId,
  text,
  store = wikiTrust,
}: {
  projectId: string | null;
  /** In place of the general sentence. */
  text?: string;
  store?: WikiTrustStore;
}) {
  const { t } = useI18n();
  const { waiting, review } = useWikiTrust(projectId, store);
  if (!waiting) return null;
  return (
    <p className="kb-trust-notice" data-tone="attention">
      <ShieldAlert size={14} aria-hidden />
      <span>{text ?? t("rag.trust.waiting")}</span>
      <button type="button" className="button small" onClick={review}>
        {t("rag.trust.review")}
      </button>
    </p>
  );
}
