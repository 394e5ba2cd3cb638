import { listen } from "./events";
import { invoke } from "./invoke";

/**
 * Answers the core's regular question over the event stream. A page that stops answering
 * (its main thread stuck) is ended and loaded again by the core, which also saves what such a
 * page was recording.
 */
export function answerCorePings(): void {
  void listen("page:ping", () => {
    invoke("page_alive").catch(() => {});
  });
}
