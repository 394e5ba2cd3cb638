// Focus for modal dialogs and for controls that give way to others.
//
// A modal dialog takes the focus when it opens, keeps Tab and Shift+Tab among its own
// controls, closes on Escape when asked to, and gives the focus back when it closes: to what
// opened it, or, when that is gone (a palette entry, a button the dialog's action replaced),
// to what opened the dialog beneath, then to the dialog's own fallback, then to the page's
// home control ([data-focus-home]). Only the topmost open dialog answers keys.
//
// Outside dialogs, a focused control that is replaced (Start recording becoming Stop) would
// drop the focus to the page body; `keepFocusOnReplace` moves it to the heir instead.
import { useEffect, useRef, type RefObject } from "react";

export interface DialogFocusOptions {
  /** Closes the dialog on Escape; leave out when the dialog handles Escape itself. */
  onEscape?: () => void;
  /** The control that takes the focus on opening; else the first control, else the dialog. */
  initialFocus?: () => HTMLElement | null;
  /** Where the focus goes when nothing that opened the dialog is left. */
  fallback?: () => HTMLElement | null;
  /** False while the dialog is drawn but not modal; true when left out. */
  active?: boolean;
}

interface OpenDialog {
  element: () => HTMLElement | null;
  /** What opened it, then what opened the dialogs it was opened from. */
  openers: HTMLElement[];
  options: () => DialogFocusOptions;
}

const open: OpenDialog[] = [];

// The focus before the current one: a control that focuses itself as it mounts (autoFocus)
// has already taken the focus when the dialog's effect asks what opened it.
let focused: Element | null = null;
let previous: Element | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("focusin", (e) => {
    previous = focused;
    focused = e.target instanceof Element ? e.target : null;
  });
  document.addEventListener("focusout", (e) => {
    if (!e.relatedTarget) {
      previous = focused;
      focused = null;
    }
  });
}

const TABBABLE =
  "a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), " +
  "textarea:not([disabled]), summary, [tabindex]";

/** The controls Tab reaches inside `root`, in document order; one radio per group. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  const found: HTMLElement[] = [];
  const radios = new Map<string, HTMLInputElement[]>();
  for (const el of root.querySelectorAll<HTMLElement>(TABBABLE)) {
    if (el.tabIndex < 0 || el.closest("[inert]")) continue;
    if (typeof el.checkVisibility === "function" && !el.checkVisibility({ checkVisibilityCSS: true })) continue;
    if (el instanceof HTMLInputElement && el.type === "radio" && el.name) {
      const group = radios.get(el.name);
      if (group) {
        group.push(el);
        continue;
      }
      radios.set(el.name, [el]);
    }
    found.push(el);
  }
  // A radio group is one stop: its checked radio, or its first when none is.
  return found.map((el) => {
    if (!(el instanceof HTMLInputElement) || el.type !== "radio" || !el.name) return el;
    return radios.get(el.name)!.find((r) => r.checked) ?? el;
  });
}

const focusable = (el: HTMLElement | null | undefined): el is HTMLElement =>
  !!el &&
  el.isConnected &&
  !el.closest("[inert]") &&
  !(el as HTMLButtonElement).disabled &&
  (typeof el.checkVisibility !== "function" || el.checkVisibility({ checkVisibilityCSS: true }));

function focusHome(): void {
  const home = document.querySelector<HTMLElement>("[data-focus-home]");
  if (focusable(home)) home.focus();
}

function top(): OpenDialog | undefined {
  for (let i = open.length - 1; i >= 0; i--) {
    if (open[i]!.options().active !== false && open[i]!.element()) return open[i];
  }
  return undefined;
}

function onKeyDown(e: KeyboardEvent) {
  const dialog = top();
  const root = dialog?.element();
  if (!dialog || !root) return;
  if (e.key === "Tab" && !e.altKey && !e.ctrlKey && !e.metaKey) {
    const stops = tabbables(root);
    e.preventDefault();
    if (stops.length === 0) {
      root.focus();
      return;
    }
    const active = document.activeElement;
    let at = stops.findIndex((el) => el === active || (active instanceof HTMLInputElement && active.type === "radio" && el instanceof HTMLInputElement && el.name === active.name && el.name !== ""));
    if (at < 0) {
      // From the dialog itself or from outside: the first (or last) of its controls.
      stops[e.shiftKey ? stops.length - 1 : 0]!.focus();
      return;
    }
    at = (at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length;
    stops[at]!.focus();
  }
}

function onEscape(e: KeyboardEvent) {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  const dialog = top();
  const close = dialog?.options().onEscape;
  if (!close) return;
  e.preventDefault();
  close();
}

let listening = 0;
function listen(on: boolean) {
  listening += on ? 1 : -1;
  if (on && listening === 1) {
    // Tab is taken before the dialogs' own handlers; Escape after them, so a field that
    // clears itself on Escape, or a menu inside the dialog, goes first.
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keydown", onEscape);
  } else if (!on && listening === 0) {
    window.removeEventListener("keydown", onKeyDown, true);
    window.removeEventListener("keydown", onEscape);
  }
}

/**
 * Makes the element behind `ref` a modal dialog for the focus while the calling component
 * is mounted (see the top of this file).
 */
export function useDialogFocus(ref: RefObject<HTMLElement | null>, options: DialogFocusOptions = {}): void {
  const latest = useRef(options);
  latest.current = options;
  const active = options.active !== false;

  useEffect(() => {
    if (!active) return;
    const root = ref.current;
    let was: Element | null = document.activeElement;
    if (was && root?.contains(was)) was = previous;
    const before = was instanceof HTMLElement && was !== document.body ? was : null;
    const beneath = before ? open.find((d) => d.element()?.contains(before)) : undefined;
    const entry: OpenDialog = {
      element: () => ref.current,
      openers: [...(before ? [before] : []), ...(beneath?.openers ?? [])],
      options: () => latest.current,
    };
    open.push(entry);
    listen(true);

    if (root && !root.contains(document.activeElement)) {
      const first = latest.current.initialFocus?.() ?? tabbables(root)[0];
      if (first) first.focus();
      else {
        if (!root.hasAttribute("tabindex")) root.tabIndex = -1;
        root.focus();
      }
    }

    return () => {
      open.splice(open.indexOf(entry), 1);
      listen(false);
      // Leave the focus alone when something else took it on purpose (another dialog).
      const now = document.activeElement;
      if (now && now !== document.body && now.isConnected && !root?.contains(now)) return;
      const back = entry.openers.find(focusable) ?? latest.current.fallback?.();
      if (focusable(back)) back.focus();
      else focusHome();
    };
  }, [active, ref]);
}

let keeping = false;
/**
 * Once per page: when the focused control leaves the page outside a closing dialog, the
 * focus goes to its heir: a [data-focus-heir] control, else the first control, in the
 * nearest part of the page that is still there; else the page's home control.
 */
export function keepFocusOnReplace(): void {
  if (keeping) return;
  keeping = true;
  let last: HTMLElement | null = null;
  let ancestors: HTMLElement[] = [];
  document.addEventListener("focusin", (e) => {
    if (!(e.target instanceof HTMLElement)) return;
    last = e.target;
    ancestors = [];
    for (let a = e.target.parentElement; a && a !== document.body; a = a.parentElement) ancestors.push(a);
  });
  new MutationObserver(() => {
    if (!last || last.isConnected || (document.activeElement && document.activeElement !== document.body)) return;
    const lost = last;
    last = null;
    // A dialog gives the focus back itself when it closes.
    if (ancestors.some((a) => !a.isConnected && a.matches("[role=dialog], [role=alertdialog]"))) return;
    const dialog = top()?.element();
    for (const a of ancestors) {
      if (!a.isConnected || (dialog && !dialog.contains(a))) continue;
      const heir = a.querySelector<HTMLElement>("[data-focus-heir]");
      const next = focusable(heir) ? heir : tabbables(a)[0];
      if (next && next !== lost) {
        next.focus();
        return;
      }
    }
    if (dialog) tabbables(dialog)[0]?.focus();
    else focusHome();
  }).observe(document.body, { childList: true, subtree: true });
}
