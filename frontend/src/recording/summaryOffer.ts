/** What the offer needs of the page: whether it is seen, and word when that changes. */
export type SeenPage = Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;

/**
 * The meeting-summary offer after a save. A recording stopped from the tray, the shortcut or
 * the widget is saved while the main window is hidden or minimised; a dialog opened then
 * would wait there and meet the user on top of whatever they open next. The offer is kept
 * instead and made when the window is next shown; a later offer replaces one still kept.
 */
export class SummaryOffer<T> {
  private kept: T | null = null;
  private listening = false;

  constructor(
    private readonly page: SeenPage,
    private readonly show: (item: T) => void,
  ) {}

  offer(item: T): void {
    if (this.page.visibilityState === "visible") {
      this.kept = null;
      this.show(item);
      return;
    }
    this.kept = item;
    if (!this.listening) {
      this.listening = true;
      this.page.addEventListener("visibilitychange", this.onVisibility);
    }
  }

  /** The page goes away: nothing is offered any more. */
  dispose(): void {
    this.kept = null;
    this.stopListening();
  }

  private readonly onVisibility = (): void => {
    if (this.page.visibilityState !== "visible") return;
    const item = this.kept;
    this.kept = null;
    this.stopListening();
    if (item !== null) this.show(item);
  };

  private stopListening(): void {
    if (!this.listening) return;
    this.listening = false;
    this.page.removeEventListener("visibilitychange", this.onVisibility);
  }
}
