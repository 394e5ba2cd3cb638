import { useState } from "react";
import { t } from "../i18n/i18n";
import { appApi, type Recording } from "../ipc";
import { errorText } from "../shell/plainErrors";
import { retitleSource } from "../library/transcript";
import type { ShowNotification } from "../shell/notifications";
import { effectiveProvider, localModel } from "./providers";
import { withCloudCredits, type TitleCredits } from "./titleRequest";

/** A saved recording's title written again by the language model, from its transcript. */
export function useRetitle(o: {
  /** The coach's settings group: its model and provider write the title. */
  coach: Record<string, unknown>;
  replaceRecording(recording: Recording): void;
  notify: ShowNotification;
  /** The cloud credits, read again after the cloud wrote a title and marked when it refused. */
  credits: TitleCredits;
}) {
  const [retitling, setRetitling] = useState(false);
  const suggest = withCloudCredits(appApi.suggestTitleFromTranscript, () => o.credits);
  const retitle = async (recording: Recording) => {
    const source = retitleSource(recording);
    if (source === "") return;
    setRetitling(true);
    try {
      const title = await suggest(source, localModel(o.coach), effectiveProvider(o.coach) === "parlova-cloud");
      if (typeof title === "string" && title.length >= 3) o.replaceRecording(await appApi.renameRecording(recording.id, title));
    } catch (err) {
      o.notify(t("app.toast.retitleFailed", { error: errorText(err) }), "error");
    } finally {
      setRetitling(false);
    }
  };
  return { retitling, retitle };
}
