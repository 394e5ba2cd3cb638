import { useRef, useState } from "react";
import { cloudApi, type CreditPack } from "../ipc";
import { t, useI18n } from "../i18n/i18n";
import { cloudErrorMessage, normalizeCloudError } from "./cloudErrors";
import { formatCredits, formatDuration, formatPrice, type CreditsSnapshot } from "./credits";
import type { PurchaseFlow } from "./useCredits";
import "./credits.css";

/** The packs on sale, asked for afresh each time the group opens. */
export function BuyCredits({ purchase, pending }: { purchase: PurchaseFlow; pending: boolean }) {
  const { locale } = useI18n();
  const [open, setOpen] = useState(false);
  const [packs, setPacks] = useState<CreditPack[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const opening = useRef(0);

  const toggle = () => {
    const next = !open;
    setOpen(next);
    const ask = ++opening.current;
    if (!next) return;
    setPacks(null);
    setError(null);
    cloudApi.getCreditPacks().then(
      (list) => ask === opening.current && setPacks(Array.isArray(list) ? list : []),
      (err: unknown) => ask === opening.current && setError(cloudErrorMessage(normalizeCloudError(err))),
    );
  };

  return (
    <div className="tr-buy">
      <button type="button" className="button small" aria-expanded={open} onClick={toggle}>
        {t("cloud.buy.open")}
      </button>
      {open && (
        <div role="group" aria-label={t("cloud.buy.title")} className="tr-buy-group">
          {error !== null ? (
            <p className="tr-error">{t("cloud.buy.error", { error })}</p>
          ) : packs === null ? (
            <p className="set-hint">{t("cloud.buy.loading")}</p>
          ) : packs.length === 0 ? (
            <p className="set-hint">{t("cloud.buy.empty")}</p>
          ) : (
            <ul className="tr-packs">
              {packs.map((p) => {
                const price = formatPrice(p.price_eur, locale === "es" ? "es" : "en");
                return (
                  <li key={p.id} className="tr-pack">
                    <span>{t("cloud.credits", { amount: String(p.credits) })}</span>
                    <span className="set-hint">{t("cloud.buy.live", { live: formatDuration(p.live_seconds) })}</span>
                    <button
                      type="button"
                      className="button small"
                      data-tone="primary"
                      aria-label={t("cloud.buy.action", { credits: String(p.credits), price })}
                      onClick={() => void purchase.startPurchase(p.checkout_url)}
                    >
                      {price}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          <p className="set-hint">{pending ? t("cloud.buy.waiting") : t("cloud.buy.hint")}</p>
        </div>
      )}
    </div>
  );
}

/** The main screen's notice when cloud credits run low or out, or the cloud is paused. */
export function CreditsBanner({
  snapshot,
  purchase,
  pending,
  onUseOwnKey,
}: {
  snapshot: CreditsSnapshot;
  purchase: PurchaseFlow;
  pending: boolean;
  onUseOwnKey: () => void;
}) {
  const { level, paused, credits } = snapshot;
  if (level === "ok" && !paused) return null;
  const text = paused
    ? t("cloud.paused")
    : level === "exhausted"
      ? t("cloud.banner.exhausted")
      : t("cloud.banner.low", { live: formatDuration(credits?.estimate?.live_seconds ?? 0) });
  return (
    <div className="tr-banner" role="status" data-level={paused ? "exhausted" : level}>
      <p>{text}</p>
      {(level === "exhausted" || paused) && (
        <button type="button" className="button small" onClick={onUseOwnKey}>
          {t("cloud.useOwnKey")}
        </button>
      )}
      {!paused && <BuyCredits purchase={purchase} pending={pending} />}
    </div>
  );
}

/** The dock's balance: hidden until a balance is known. */
export function CreditPill({ snapshot, onOpen }: { snapshot: CreditsSnapshot; onOpen: () => void }) {
  const { credits, level, paused } = snapshot;
  if (!credits) return null;
  const label = level === "exhausted" ? t("cloud.noCredits") : t("cloud.credits", { amount: formatCredits(credits.balance_credits) });
  const title = paused
    ? t("cloud.paused")
    : level === "exhausted"
      ? t("cloud.pill.paused")
      : t("cloud.pill.left", { live: formatDuration(credits.estimate?.live_seconds ?? 0) });
  return (
    <button
      type="button"
      className="tr-pill"
      data-level={paused ? "exhausted" : level}
      title={title}
      aria-label={t("cloud.pill.aria", { label, title })}
      onClick={onOpen}
    >
      {label}
    </button>
  );
}

/** The balance in the transcription settings, with the packs. */
export function BalancePanel({ snapshot, purchase, pending }: { snapshot: CreditsSnapshot; purchase: PurchaseFlow; pending: boolean }) {
  const { credits, level, paused, error } = snapshot;
  return (
    <section className="tr-balance" aria-label={t("cloud.provider.cloud")}>
      <p className="set-label" data-testid="cloud-balance">
        {credits
          ? level === "exhausted"
            ? t("cloud.noCredits")
            : t("cloud.credits", { amount: formatCredits(credits.balance_credits) })
          : error
            ? t("cloud.balanceUnavailable")
            : t("cloud.balanceLoading")}
      </p>
      {credits && level !== "exhausted" && (
        <p className="set-hint">
          {t("cloud.estimate", {
            live: formatDuration(credits.estimate?.live_seconds ?? 0),
            file: formatDuration(credits.estimate?.file_seconds ?? 0),
          })}
        </p>
      )}
      {paused ? (
        <p className="tr-error">{t("cloud.paused")}</p>
      ) : (
        level === "exhausted" && <p className="set-hint">{t("cloud.addCredits")}</p>
      )}
      <BuyCredits purchase={purchase} pending={pending} />
    </section>
  );
}
