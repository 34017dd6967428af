// View preferences kept in the web view's local storage (per installation, not in the
// workspace snapshot). Storage may be unavailable: failures are ignored and defaults apply.
export type SidePanelView = "browser" | "editor" | "keldra" | "skills";

export const PREF_SIDEBAR_COLLAPSED = "kl-sidebar-collapsed";
export const PREF_SIDE_PANEL_OPEN = "kl-side-panel-open";
export const PREF_SIDE_PANEL_VIEW = "kl-side-panel-view";
export const PREF_SIDE_PANEL_WIDTH = "kl-side-panel-width";
export const PREF_THEMES_TOAST_DISMISSED = "kl-themes-toast-dismissed";

export const SIDE_PANEL_DEFAULT_WIDTH = 420;
export const SIDE_PANEL_MIN_WIDTH = 320;
export const SIDE_PANEL_MAX_WIDTH = 720;

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writePref(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage unavailable: the preference lasts for this page only.
  }
}

export function readSidebarCollapsed(): boolean {
  return read(PREF_SIDEBAR_COLLAPSED) === "1";
}

export function readSidePanelOpen(): boolean {
  return read(PREF_SIDE_PANEL_OPEN) === "1";
}

export function readSidePanelView(): SidePanelView {
  const v = read(PREF_SIDE_PANEL_VIEW);
  return v === "browser" || v === "editor" || v === "keldra" || v === "skills" ? v : "keldra";
}

export function parsePanelWidth(stored: string | null): number {
  if (stored === null || stored.trim() === "") return SIDE_PANEL_DEFAULT_WIDTH;
  const n = Number(stored);
  return Number.isFinite(n) && n >= SIDE_PANEL_MIN_WIDTH ? n : SIDE_PANEL_DEFAULT_WIDTH;
}

export function readSidePanelWidth(): number {
  return parsePanelWidth(read(PREF_SIDE_PANEL_WIDTH));
}

export function clampPanelWidth(width: number): number {
  return Math.min(SIDE_PANEL_MAX_WIDTH, Math.max(SIDE_PANEL_MIN_WIDTH, width));
}

export function readThemesToastDismissed(): boolean {
  return read(PREF_THEMES_TOAST_DISMISSED) === "1";
}
