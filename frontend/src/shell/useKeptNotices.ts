import { useCallback, useEffect } from "react";
import { t } from "../i18n/i18n";
import { appApi, type KeptNotice } from "../ipc";
import type { ShowNotification } from "./notifications";
import { useCoreEvent } from "./useCoreEvent";

/** A kept notice as the page says it: the core's own in the interface language. */
export function keptNoticeText(notice: KeptNotice): string {
  if (notice.kind === "recording-goes-on") return t("notice.recordingGoesOn");
  if (!notice.body) return notice.title;
  if (!notice.title) return notice.body;
  return `${notice.title}: ${notice.body}`;
}

/**
 * Says the notices the desktop could not show as notifications (no notification service) the
 * next time this page is seen. They stay until closed: a page the desktop still draws while
 * its window is minimised keeps them for the user's return.
 */
export function useKeptNotices(show: ShowNotification, page: Pick<Document, "visibilityState"> = document): void {
  const take = useCallback(() => {
    if (page.visibilityState !== "visible") return;
    appApi
      .takeKeptNotices()
      .then((notices) => {
        for (const notice of notices) show(keptNoticeText(notice), "info", 0);
      })
      .catch((err: unknown) => console.warn("[notices] the kept notices could not be read:", err));
  }, [show, page]);
  useCoreEvent("notices:kept", take);
  useEffect(() => {
    take();
    document.addEventListener("visibilitychange", take);
    window.addEventListener("focus", take);
    return () => {
      document.removeEventListener("visibilitychange", take);
      window.removeEventListener("focus", take);
    };
  }, [take]);
}
