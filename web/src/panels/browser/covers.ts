// A native child web view is drawn above the whole page, so anything of the app's own that
// opens over its box (a menu, a dialog, an overlay) would sit under it, out of reach. While such
// an element covers a view's box, the view is hidden, and shown again once nothing covers it.
import { windowOp } from "../../bridge/bridge";

/** What counts as covering: the app's menus, popovers, dialogs and overlays. */
export const COVER_SELECTOR = '.tn-popover, [role="menu"], [role="dialog"], [role="alertdialog"], [data-covers-child-views]';

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function overlaps(a: Box, b: Box): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

function hasArea(r: Box): boolean {
  return r.right > r.left && r.bottom > r.top;
}

interface Tracked {
  box: HTMLElement;
  hidden: boolean;
}

const views = new Map<string, Tracked>();
let observer: MutationObserver | undefined;
let frame: number | undefined;

function coverBoxes(): Box[] {
  return Array.from(document.querySelectorAll<HTMLElement>(COVER_SELECTOR), (el) => el.getBoundingClientRect()).filter(hasArea);
}

/** Hides each tracked view that a cover overlaps, shows each one no longer overlapped. */
export function updateCoveredViews(): void {
  frame = undefined;
  const covers = coverBoxes();
  for (const [label, view] of views) {
    const box = view.box.getBoundingClientRect();
    const covered = hasArea(box) && covers.some((c) => overlaps(c, box));
    if (covered === view.hidden) continue;
    view.hidden = covered;
    windowOp(covered ? "webviewHide" : "webviewShow", { label }).catch(() => {});
  }
}

function schedule() {
  if (frame === undefined) frame = requestAnimationFrame(updateCoveredViews);
}

/** Watches the page for covers of the child view `label` shown over `box`; the returned
 *  function stops (the view is being closed). */
export function trackChildView(label: string, box: HTMLElement): () => void {
  views.set(label, { box, hidden: false });
  if (!observer) {
    // Menus and dialogs come and go as elements and classes; layout changes move boxes.
    observer = new MutationObserver(schedule);
    observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["class", "hidden", "style", "open"] });
    window.addEventListener("resize", schedule);
  }
  updateCoveredViews();
  return () => {
    views.delete(label);
    if (views.size === 0 && observer) {
      observer.disconnect();
      observer = undefined;
      window.removeEventListener("resize", schedule);
    }
  };
}
