// Layout checks run inside the page: no control sticks out of the box that clips it (a bar,
// a panel, the window), no panel scrolls sideways, and, on demand, every text is readable
// against what lies behind it.
//
// watchLayout() installs the check in the pages of a browser before they load: it runs once
// the page has been still for a moment (no DOM change, no finite animation running) and
// reports each new fault as a console error starting with "[layout]", which watchPage()
// counts as a problem. So every screen a browser test visits is checked, in whatever
// language it shows.

/**
 * The in-page check. Serialised into the page: it may use nothing from this module.
 * @returns {string[]} one line per fault
 */
function findOverflow() {
  const TOLERANCE = 1.5;
  const CONTROLS =
    "button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=menuitem], " +
    "[role=tab], [role=switch], [role=checkbox], [role=radio], [role=option], [role=slider]";
  const root = document.documentElement;
  const viewport = { left: 0, top: 0, right: root.clientWidth, bottom: root.clientHeight };
  /** @type {string[]} */
  const faults = [];

  /** @param {Element} el */
  const name = (el) => {
    const label =
      el.getAttribute("aria-label") ||
      el.getAttribute("title") ||
      (el instanceof HTMLInputElement ? el.placeholder || el.value : el.textContent || "");
    const text = label.replace(/\s+/g, " ").trim().slice(0, 40);
    const cls = typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    return `<${el.tagName.toLowerCase()}${cls}> "${text}"`;
  };
  /** @param {Element} el */
  const shown = (el) =>
    el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && !el.closest("[aria-hidden=true], [inert]");
  /** @param {Element} el */
  const innerBox = (el) => {
    const r = el.getBoundingClientRect();
    const left = r.left + el.clientLeft;
    const top = r.top + el.clientTop;
    return { left, top, right: left + el.clientWidth, bottom: top + el.clientHeight };
  };

  // The boxes that clip `el` sideways and up and down; null where a scroller lets it move.
  /** @param {Element} el */
  const clipBoxes = (el) => {
    /** @type {{ x?: any, y?: any }} */
    const found = {};
    let position = getComputedStyle(el).position;
    for (let a = el.parentElement; a && a !== document.body && a !== root; a = a.parentElement) {
      const style = getComputedStyle(a);
      // Fixed boxes answer to the window; absolute ones skip what is not positioned.
      if (position === "fixed") break;
      if (position === "absolute" && style.position === "static" && style.transform === "none") continue;
      position = style.position;
      for (const axis of /** @type {const} */ (["x", "y"])) {
        if (found[axis] !== undefined) continue;
        const overflow = axis === "x" ? style.overflowX : style.overflowY;
        if (overflow === "visible") continue;
        if (overflow === "hidden" || overflow === "clip") found[axis] = { box: innerBox(a), owner: a };
        else found[axis] = null; // auto or scroll
      }
      if (found.x !== undefined && found.y !== undefined) break;
    }
    return {
      x: found.x === undefined ? { box: viewport, owner: null } : found.x,
      y: found.y === undefined ? { box: viewport, owner: null } : found.y,
    };
  };

  // The innermost box, up to the first that clips or scrolls, that `el` does not fit in. Boxes
  // an overlay (a menu, a popover) is laid over are not its containers.
  /** @param {Element} el @param {DOMRect} r */
  const outgrown = (el, r) => {
    let node = el;
    for (let a = el.parentElement; a && a !== document.body && a !== root; a = a.parentElement) {
      const position = getComputedStyle(node).position;
      if (position === "absolute" || position === "fixed") return null;
      const style = getComputedStyle(a);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") return null;
      if (style.display !== "contents" && !style.display.startsWith("inline")) {
        const box = a.getBoundingClientRect();
        const out = Math.max(box.left - r.left, r.right - box.right, box.top - r.top, r.bottom - box.bottom);
        if (out > TOLERANCE) return { owner: a, out };
      }
      node = a;
    }
    return null;
  };

  for (const el of document.querySelectorAll(CONTROLS)) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1) continue; // visually hidden helpers
    const where = (/** @type {Element | null} */ owner) => (owner ? name(owner).split(" ")[0] : "the window");
    const loose = outgrown(el, r);
    if (loose) {
      faults.push(`${name(el)} sticks out of ${where(loose.owner)} by ${Math.round(loose.out)}px`);
      continue;
    }
    const { x, y } = clipBoxes(el);
    if (x) {
      const out = Math.max(x.box.left - r.left, r.right - x.box.right);
      if (out > TOLERANCE) faults.push(`${name(el)} sticks out of ${where(x.owner)} sideways by ${Math.round(out)}px`);
    }
    if (y) {
      const out = Math.max(y.box.top - r.top, r.bottom - y.box.bottom);
      if (out > TOLERANCE) faults.push(`${name(el)} is cut by ${where(y.owner)} by ${Math.round(out)}px`);
    }
  }
  // Panels that scroll sideways: nothing here is meant to.
  for (const el of document.querySelectorAll("body *")) {
    // Sizes first: they are cheap once laid out, styles are looked up only for the few that overflow.
    if (el.scrollWidth <= el.clientWidth + TOLERANCE || el.tagName === "TEXTAREA" || el.tagName === "PRE") continue;
    const style = getComputedStyle(el);
    if (style.overflowX !== "auto" && style.overflowX !== "scroll") continue;
    if (!shown(el)) continue;
    faults.push(`${name(el).split(" ")[0]} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
  }
  return faults;
}

/**
 * The in-page contrast check: every shown text against the colours behind it, which must
 * reach 4.5:1. Disabled controls are left out, as they are meant to recede.
 * @returns {string[]}
 */
function findLowContrast() {
  /** @param {string} color */
  const parse = (color) => {
    const m = color.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
  };
  /** @param {{r:number,g:number,b:number}} c */
  const luminance = (c) => {
    const f = (/** @type {number} */ v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  /** @param {{r:number,g:number,b:number,a:number}} top @param {{r:number,g:number,b:number}} under */
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
  });
  // The solid colour behind an element: its backgrounds laid over each other up to the page.
  /** @param {Element} el */
  const backdrop = (el) => {
    /** @type {{r:number,g:number,b:number,a:number}[]} */
    const layers = [];
    for (let a = /** @type {Element | null} */ (el); a; a = a.parentElement) {
      const bg = parse(getComputedStyle(a).backgroundColor);
      if (bg && bg.a > 0) {
        layers.push(bg);
        if (bg.a >= 1) break;
      }
    }
    let color = { r: 255, g: 255, b: 255 };
    for (const layer of layers.reverse()) color = over(layer, color);
    return color;
  };
  /** @type {string[]} */
  const faults = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || seen.has(el) || !node.textContent?.trim()) continue;
    seen.add(el);
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) || el.closest("[aria-hidden=true]")) continue;
    if (el.closest(":disabled, [aria-disabled=true], script, style, noscript")) continue;
    const style = getComputedStyle(el);
    const fg = parse(style.color);
    if (!fg) continue;
    const bg = backdrop(el);
    const text = over(fg, bg);
    const [hi, lo] = [luminance(text), luminance(bg)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    if (ratio < 4.5) {
      faults.push(`"${node.textContent.trim().slice(0, 40)}" (${el.tagName.toLowerCase()}.${el.className}) has contrast ${ratio.toFixed(2)}:1`);
    }
  }
  return faults;
}

/**
 * Runs in the page: checks after every settled change and reports new faults.
 * @param {() => string[]} findOverflow
 */
function installLayoutWatch(findOverflow) {
  const reported = new Set();
  let timer = 0;
  let firstPending = 0;
  let tries = 0;
  const run = () => {
    timer = 0;
    // Wait for motion with an end; looping animations never settle and move nothing.
    const moving = document
      .getAnimations()
      .some((a) => a.playState === "running" && Number.isFinite(Number(a.effect?.getComputedTiming().endTime)));
    if (moving && tries++ < 10) {
      timer = window.setTimeout(run, 200);
      return;
    }
    tries = 0;
    firstPending = 0;
    for (const fault of findOverflow()) {
      if (reported.has(fault)) continue;
      reported.add(fault);
      console.error(`[layout] ${location.hash || "/"}: ${fault}`);
    }
  };
  // Still for 300 ms, or at the latest two seconds after the first change (a ticking clock
  // never lets the page be still), so that the check never crowds the page's own work.
  const schedule = () => {
    const now = performance.now();
    if (!firstPending) firstPending = now;
    window.clearTimeout(timer);
    timer = window.setTimeout(run, Math.max(0, Math.min(300, firstPending + 2000 - now)));
  };
  const start = () => {
    new MutationObserver(schedule).observe(document.documentElement, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
    window.addEventListener("resize", schedule);
    schedule();
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();
}

/**
 * Installs the automatic check in every page of a browser context opened afterwards.
 * @param {import("playwright-core").BrowserContext} context
 */
export async function watchLayout(context) {
  // Given as source text: the page's own policy forbids evaluating strings.
  await context.addInitScript({ content: `(${installLayoutWatch})(${findOverflow});` });
}

/**
 * The overflow faults of the page as it is now.
 * @param {import("playwright-core").Page} page
 */
export function overflowFaults(page) {
  return page.evaluate(findOverflow);
}

/**
 * The texts of the page that do not reach 4.5:1 against their background.
 * @param {import("playwright-core").Page} page
 */
export function contrastFaults(page) {
  return page.evaluate(findLowContrast);
}
