// Events inside the page, between the frame and the side panel's views.
export const EVENT_TOGGLE_SIDE_PANEL = "kl:toggle-side-panel";
export const EVENT_BROWSER_FOCUS_URL = "kl:browser-focus-url";
export const EVENT_BROWSER_NAV = "kl:browser-nav";
export const EVENT_OPEN_FILE = "tandrel-open-file";
/** A file the editor wrote to disk ({ path }). */
export const EVENT_FILE_SAVED = "tandrel-file-saved";

export type BrowserNavAction = "back" | "forward" | "reload";

export function publish(name: string, detail?: unknown): void {
  if (typeof window === "undefined") return;
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
}
