import { cloudAiErrorOf } from "./providers";

// A title from the transcript, by the cloud or the local engine. When the cloud wrote it the
// balance is read again; when the cloud refused it for want of credits, or because it is
// paused, the credits state says so at once, as after a summary.

export type SuggestTitle = (transcript: string, model: string | null, cloud: boolean) => Promise<string | null>;

/** The parts of the cloud credits state a title request moves. */
export interface TitleCredits {
  refresh(): unknown;
  markExhausted(): void;
  markPaused(): void;
}

/** `request` with the credits kept in step; `credits` is read at each call (none: nothing moves). */
export function withCloudCredits(request: SuggestTitle, credits: () => TitleCredits | null | undefined): SuggestTitle {
  return async (transcript, model, cloud) => {
    let title: string | null;
    try {
      title = await request(transcript, model, cloud);
    } catch (err) {
      const kind = cloudAiErrorOf(err)?.kind;
      if (kind === "no_credits") credits()?.markExhausted();
      if (kind === "paused") credits()?.markPaused();
      throw err;
    }
    if (cloud) {
      // The balance is news, not part of the title: a failed refresh changes nothing here.
      Promise.resolve()
        .then(() => credits()?.refresh())
        .catch(() => {});
    }
    return title;
  };
}
