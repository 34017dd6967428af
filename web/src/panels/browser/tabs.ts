// The browser panel's own logic: address normalisation, tab list changes and what it keeps in
// the web view's local storage. Pure functions; the panel holds the state.

export interface BrowserTab {
  id: string;
  url: string;
  title: string;
  isLoading: boolean;
  loadFailed?: boolean;
  history: string[];
  historyIndex: number;
  pendingUrl?: string;
}

export interface RecentEntry {
  url: string;
  title: string;
  visitedAt: number;
}

export const RECENT_KEY = "kl-browser-recent";
export const TABS_KEY = "kl-browser-tabs";
export const ACTIVE_KEY = "kl-browser-active";
export const MAX_RECENT = 8;
export const NEW_TAB_TITLE = "New tab";
const SEARCH_URL = "https://duckduckgo.com/?q=";
const FAVICON_URL = "https://www.google.com/s2/favicons?sz=32&domain=";

/** The address a typed text stands for; undefined for a blank text (nothing changes). */
export function normalizeAddress(text: string): string | undefined {
  const t = text.trim();
  if (t === "") return undefined;
  if (/^https?:\/\//i.test(t)) return t;
  if (/^localhost(:\d+)?(\/.*)?$/i.test(t) || /^\d{1,3}(\.\d{1,3}){3}(:\d+)?/.test(t)) return `http://${t}`;
  if (/^[^\s.]+\.\S/.test(t)) return `https://${t}`;
  return `${SEARCH_URL}${encodeURIComponent(t)}`;
}

/** Whether a tab's view may show `url`: web pages and the blank page only. Anything else (the
 *  app's own pages, files, other schemes) is never loaded, in a native view or a frame. */
export function isWebAddress(url: string): boolean {
  if (/^about:blank([?#]|$)/i.test(url)) return true;
  const u = parse(url);
  return u !== undefined && (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "";
}

function parse(url: string): URL | undefined {
  try {
    return new URL(url);
  } catch {
    return undefined;
  }
}

export function hostName(url: string): string {
  const u = parse(url);
  return u ? u.hostname.replace(/^www\./, "") : url;
}

export function siteIconUrl(url: string): string | undefined {
  const u = parse(url);
  return u && u.hostname ? `${FAVICON_URL}${encodeURIComponent(u.hostname)}` : undefined;
}

/** The letter shown where a site icon cannot load. */
export function siteLetter(url: string): string {
  const u = parse(url);
  const host = u ? u.hostname.replace(/^www\./, "") : "";
  return host ? host.charAt(0).toUpperCase() : "?";
}

export function newTabId(now: number = Date.now()): string {
  let rand = "";
  for (let i = 0; i < 4; i++) rand += Math.floor(Math.random() * 36).toString(36);
  return `tab-${now}-${rand}`;
}

/** A tab for a typed address (normalised), or a blank one. */
export function makeTab(address: string | undefined, id: string = newTabId()): BrowserTab {
  const url = address === undefined ? undefined : normalizeAddress(address);
  if (url === undefined) return { id, url: "", title: NEW_TAB_TITLE, isLoading: false, history: [], historyIndex: -1 };
  return { id, url, title: hostName(url), isLoading: false, history: [url], historyIndex: 0 };
}

export function navigateTab(tab: BrowserTab, url: string): BrowserTab {
  const kept = tab.history.slice(0, tab.historyIndex + 1);
  const history = kept[kept.length - 1] === url ? kept : [...kept, url];
  const next: BrowserTab = {
    ...tab,
    url,
    history,
    historyIndex: history.length - 1,
    title: hostName(url),
    isLoading: true,
    loadFailed: false,
  };
  delete next.pendingUrl;
  return next;
}

/** Back (-1) or forward (+1) within the history; the same tab at either end. */
export function stepTab(tab: BrowserTab, step: -1 | 1): BrowserTab {
  const index = tab.historyIndex + step;
  if (index < 0 || index >= tab.history.length || tab.historyIndex < 0) return tab;
  const url = tab.history[index];
  const next: BrowserTab = { ...tab, historyIndex: index, url, title: hostName(url), isLoading: true };
  delete next.pendingUrl;
  return next;
}

export function canStep(tab: BrowserTab, step: -1 | 1): boolean {
  const index = tab.historyIndex + step;
  return tab.historyIndex >= 0 && index >= 0 && index < tab.history.length;
}

/** The tabs without `id`, and the tab that is active afterwards. */
export function closeTab(tabs: readonly BrowserTab[], activeId: string | undefined, id: string): { tabs: BrowserTab[]; activeId: string | undefined } {
  const at = tabs.findIndex((t) => t.id === id);
  if (at === -1) return { tabs: [...tabs], activeId };
  const rest = tabs.filter((t) => t.id !== id);
  if (activeId !== id) return { tabs: rest, activeId };
  return { tabs: rest, activeId: (rest[at - 1] ?? rest[0])?.id };
}

export function recordRecent(list: readonly RecentEntry[], url: string, now: number = Date.now()): RecentEntry[] {
  return [{ url, title: hostName(url), visitedAt: now }, ...list.filter((e) => e.url !== url)].slice(0, MAX_RECENT);
}

export function scopeOf(projectId: string | undefined): string {
  return projectId ? `workspace:${projectId}` : "global";
}

// Storage is guarded everywhere: a failure reads as empty and is otherwise ignored.
function getItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function setItem(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Storage unavailable: the lists last for this page only.
  }
}

function readList(key: string): unknown[] {
  const text = getItem(key);
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** A stored tab as far as it can be shown; entries that are not tabs are dropped. */
function storedTab(v: unknown): BrowserTab | undefined {
  if (!isObject(v) || typeof v.id !== "string") return undefined;
  const url = typeof v.url === "string" ? v.url : "";
  const history = Array.isArray(v.history) ? v.history.filter((h): h is string => typeof h === "string") : [];
  const index = typeof v.historyIndex === "number" && Number.isInteger(v.historyIndex) ? v.historyIndex : history.indexOf(url);
  const tab: BrowserTab = {
    id: v.id,
    url,
    title: typeof v.title === "string" ? v.title : url ? hostName(url) : NEW_TAB_TITLE,
    isLoading: false,
    history,
    historyIndex: Math.min(Math.max(index, -1), history.length - 1),
  };
  if (v.loadFailed === true) tab.loadFailed = true;
  if (typeof v.pendingUrl === "string") tab.pendingUrl = v.pendingUrl;
  return tab;
}

export function readTabs(scope: string): { tabs: BrowserTab[]; activeId: string | undefined } {
  const tabs = readList(`${TABS_KEY}:${scope}`).map(storedTab).filter((t): t is BrowserTab => t !== undefined);
  const active = getItem(`${ACTIVE_KEY}:${scope}`);
  return { tabs, activeId: active ?? undefined };
}

export function writeTabs(scope: string, tabs: readonly BrowserTab[], activeId: string | undefined): void {
  setItem(`${TABS_KEY}:${scope}`, JSON.stringify(tabs));
  setItem(`${ACTIVE_KEY}:${scope}`, activeId ?? null);
}

export function readRecent(): RecentEntry[] {
  return readList(RECENT_KEY).filter(
    (e): e is RecentEntry => isObject(e) && typeof e.url === "string" && typeof e.title === "string" && typeof e.visitedAt === "number",
  );
}

export function writeRecent(list: readonly RecentEntry[]): void {
  setItem(RECENT_KEY, JSON.stringify(list));
}

/** Placeholder box in CSS pixels to physical pixels, at least 1 in each direction. */
export function physicalBounds(box: { left: number; top: number; width: number; height: number }, ratio: number | undefined) {
  const r = ratio && Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  return {
    x: Math.round(box.left * r),
    y: Math.round(box.top * r),
    width: Math.max(1, Math.round(box.width * r)),
    height: Math.max(1, Math.round(box.height * r)),
  };
}
