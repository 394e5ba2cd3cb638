import { describe, expect, it } from "vitest";
import { SummaryOffer, type SeenPage } from "./summaryOffer";

/** A page the test shows and hides. */
class Page implements SeenPage {
  visibilityState: DocumentVisibilityState = "visible";
  private readonly handlers = new Set<() => void>();
  addEventListener(_type: string, handler: EventListenerOrEventListenerObject) {
    this.handlers.add(handler as () => void);
  }
  removeEventListener(_type: string, handler: EventListenerOrEventListenerObject) {
    this.handlers.delete(handler as () => void);
  }
  set(state: DocumentVisibilityState) {
    this.visibilityState = state;
    for (const handler of [...this.handlers]) handler();
  }
  get listeners() {
    return this.handlers.size;
  }
}

function setup() {
  const page = new Page();
  const shown: string[] = [];
  const offer = new SummaryOffer<string>(page, (item) => shown.push(item));
  return { page, shown, offer };
}

describe("the summary offer after a save", () => {
  it("is made at once in a window that is shown", () => {
    const { offer, shown, page } = setup();
    offer.offer("rec-1");
    expect(shown).toEqual(["rec-1"]);
    expect(page.listeners).toBe(0);
  });

  it("waits while the window is hidden or minimised, and is made once when it is shown", () => {
    const { offer, shown, page } = setup();
    page.set("hidden");
    offer.offer("rec-1");
    expect(shown).toEqual([]);
    page.set("hidden");
    expect(shown).toEqual([]);
    page.set("visible");
    expect(shown).toEqual(["rec-1"]);
    page.set("hidden");
    page.set("visible");
    expect(shown).toEqual(["rec-1"]);
    expect(page.listeners).toBe(0);
  });

  it("keeps only the latest offer made while hidden", () => {
    const { offer, shown, page } = setup();
    page.set("hidden");
    offer.offer("rec-1");
    offer.offer("rec-2");
    page.set("visible");
    expect(shown).toEqual(["rec-2"]);
  });

  it("makes no offer once the page has gone", () => {
    const { offer, shown, page } = setup();
    page.set("hidden");
    offer.offer("rec-1");
    offer.dispose();
    page.set("visible");
    expect(shown).toEqual([]);
    expect(page.listeners).toBe(0);
  });
});
