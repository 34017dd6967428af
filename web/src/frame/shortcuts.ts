// The keyboard shortcuts of the frame. On Linux the Command key of the shortcuts is Control
// (the Meta key works too).
import { windowOp } from "../bridge/bridge";
import type { WorkspaceStoreApi } from "../store/workspaceStore";
import type { TerminalClient } from "../terminal/client";
import { EVENT_BROWSER_FOCUS_URL, EVENT_BROWSER_NAV, EVENT_TOGGLE_SIDE_PANEL, publish } from "./events";

export interface ShortcutKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey?: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

function isTextTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || el.isContentEditable === true;
}

/** Focus inside a terminal pane: its input is a text area, and its keys belong to the shell. */
function isTerminalTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return typeof el?.closest === "function" && el.closest("[data-terminal-pane]") !== null;
}

/** Handles one key press; true when it was a shortcut (its default action is then suppressed). */
export function handleShortcut(event: ShortcutKey, store: WorkspaceStoreApi, client: TerminalClient): boolean {
  if (event.key === "F11" && !event.ctrlKey && !event.metaKey && !event.shiftKey && !event.altKey) {
    event.preventDefault();
    windowOp("toggleMaximize").catch(() => {});
    return true;
  }
  if (!event.ctrlKey && !event.metaKey) return false;
  const key = event.key.toLowerCase();
  const s = store.getState();
  const shift = event.shiftKey;
  const handled = () => {
    event.preventDefault();
    return true;
  };

  if (key === ",") {
    s.setView("settings");
    return handled();
  }
  if (!s.settings.enableAppShortcuts) return false;
  if (key === "l" && !shift) {
    // Ctrl+L clears the screen in every shell and agent: inside a pane it stays the pane's.
    if (isTerminalTarget(event.target)) return false;
    publish(EVENT_BROWSER_FOCUS_URL);
    return handled();
  }
  if (key === "b" && shift) {
    publish(EVENT_TOGGLE_SIDE_PANEL);
    return handled();
  }
  if (isTextTarget(event.target)) return false;

  const targetPane = () => s.panes.find((p) => p.id === s.activePaneId) ?? s.panes[0];
  switch (key) {
    case "1":
      if (s.project) s.setView("workspace");
      return handled();
    case "2":
      if (s.project) s.setView("tasks");
      return handled();
    case "3":
      s.setView("memory");
      return handled();
    case "t":
      if (shift) return false;
      s.setView("open");
      return handled();
    case "n":
      if (shift) return false;
      if (s.project) s.createPane(s.project.path, `Pane ${s.panes.length + 1}`);
      return handled();
    case "d": {
      const pane = targetPane();
      if (pane) {
        if (shift) s.addPaneBelow(pane.id);
        else s.addPaneAfter(pane.id);
      }
      return handled();
    }
    case "w": {
      if (shift) return false;
      const pane = targetPane();
      if (pane) {
        s.removePane(pane.id);
        client.destroy(pane.id).catch(() => {});
      }
      return handled();
    }
    case "[":
      publish(EVENT_BROWSER_NAV, { action: "back" });
      return handled();
    case "]":
      publish(EVENT_BROWSER_NAV, { action: "forward" });
      return handled();
    case "r":
      if (shift) return false;
      publish(EVENT_BROWSER_NAV, { action: "reload" });
      return handled();
    default:
      return false;
  }
}
