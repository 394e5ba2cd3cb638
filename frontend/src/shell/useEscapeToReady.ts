import { useEffect, useRef } from "react";

/**
 * True when Esc belongs to nothing else on the page: no dialog or menu is open, no
 * disclosure is expanded, and the key was not typed into a field or already handled.
 */
export function escapeIsFree(e: Pick<KeyboardEvent, "key" | "defaultPrevented" | "target">, doc: Document = document): boolean {
  if (e.key !== "Escape" || e.defaultPrevented) return false;
  const target = e.target as HTMLElement | null;
  if (target && typeof target.closest === "function" && target.closest("input, textarea, select, [contenteditable='true'], [role='menu'], [role='listbox']")) {
    return false;
  }
  return doc.querySelector("[aria-modal='true'], [role='dialog'], [role='alertdialog'], dialog[open], [role='menu'], [aria-expanded='true']") === null;
}

/** Esc with nothing else to close leaves the open recording for the start screen. */
export function useEscapeToReady(selected: boolean, leave: () => void): void {
  const latest = useRef(leave);
  latest.current = leave;
  useEffect(() => {
    if (!selected) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (escapeIsFree(e)) latest.current();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [selected]);
}
