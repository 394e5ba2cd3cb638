import type { KeyboardEvent } from "react";

const NEXT = new Set(["ArrowDown", "ArrowRight"]);
const PREVIOUS = new Set(["ArrowUp", "ArrowLeft"]);

/**
 * The keys of a group of [role=radio] buttons, for its [role=radiogroup]: the arrows move to
 * the next or previous choice, round the ends, and choose it, as native radios do; Home and
 * End go to the first and last. Disabled choices are passed over; a choice marked
 * [data-arrow-focus-only] (one that opens a picker) only takes the focus, and Space chooses it.
 */
export function radioArrows(e: KeyboardEvent<HTMLElement>): void {
  const forward = NEXT.has(e.key) || e.key === "End";
  if (!forward && !PREVIOUS.has(e.key) && e.key !== "Home") return;
  const radios = [...e.currentTarget.querySelectorAll<HTMLElement>("[role=radio]")].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute("aria-disabled") !== "true",
  );
  if (radios.length === 0) return;
  const at = radios.findIndex((el) => el === document.activeElement || el.contains(document.activeElement));
  let next: number;
  if (e.key === "Home") next = 0;
  else if (e.key === "End") next = radios.length - 1;
  else if (at < 0) next = 0;
  else next = (at + (forward ? 1 : radios.length - 1)) % radios.length;
  e.preventDefault();
  const target = radios[next]!;
  target.focus();
  if (!target.hasAttribute("data-arrow-focus-only")) target.click();
}
