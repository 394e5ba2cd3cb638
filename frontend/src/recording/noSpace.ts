import { messageOf } from "./writeQueue";

/**
 * What the core answers when the disk (or its database) is full: the audio written so far is
 * safe in its file, and a recording that could not be added to the library yet is added later,
 * with the title and project it was stopped with.
 */
export const KEPT_NO_SPACE = "recording-kept:no-space";

export function isNoSpaceError(err: unknown): boolean {
  return messageOf(err).includes(KEPT_NO_SPACE);
}
