import { describe, expect, it } from "vitest";
import { createWorkspaceStore } from "../store/workspaceStore";
import { TerminalClient } from "../terminal/client";
import { clampScale } from "./App";
import { parsePanelWidth, clampPanelWidth } from "./prefs";
import { handleShortcut, type ShortcutKey } from "./shortcuts";
import { badgeText, notificationCount } from "./TitleBar";
import { overlayText } from "./VoiceOverlay";

describe("frame rules", () => {
  it.each([
    ["300", 420],
    ["abc", 420],
    ["", 420],
    ["Infinity", 420],
    ["320", 320],
    ["555.5", 555.5],
  ])("stored panel width %j opens at %d", (stored, width) => expect(parsePanelWidth(stored)).toBe(width));

  it.each([
    [200, 150],
    [50, 75],
    [110, 110],
    [Number.NaN, 100],
  ])("app scale %d renders at %d %%", (stored, shown) => expect(clampScale(stored)).toBe(shown));

  it("dragging the panel stops at 320 and 720", () => {
    expect([clampPanelWidth(100), clampPanelWidth(5000), clampPanelWidth(500)]).toEqual([320, 720, 500]);
  });

  it("twelve failed tasks show 9+", () => {
    const tasks = Array.from({ length: 12 }, (_, i) => ({ id: String(i), status: "Failed" }) as never);
    expect(badgeText(notificationCount([], tasks))).toBe("9+");
    expect(badgeText(0)).toBeUndefined();
  });

  it.each([
    ["  ", "Speak now"],
    [undefined, "Speak now"],
    [" hello ", "hello"],
  ])("overlay text %j", (text, shown) => expect(overlayText(text)).toBe(shown));
});

describe("shortcuts", () => {
  const textArea = { tagName: "TEXTAREA", closest: () => null } as unknown as EventTarget;
  const terminalInput = { tagName: "TEXTAREA", closest: (sel: string) => (sel === "[data-terminal-pane]" ? {} : null) } as unknown as EventTarget;
  const body = { tagName: "BODY", closest: () => null } as unknown as EventTarget;

  function press(key: string, target: EventTarget, mods: Partial<ShortcutKey> = {}) {
    const store = createWorkspaceStore();
    store.getState().createPane("/w", "Pane 1");
    store.getState().setView("workspace");
    let prevented = false;
    const event: ShortcutKey = { key, ctrlKey: true, metaKey: false, shiftKey: false, target, preventDefault: () => (prevented = true), ...mods };
    const handled = handleShortcut(event, store, new TerminalClient());
    return { store, handled, prevented };
  }

  it.each([
    ["w", "body", true],
    ["w", "text", false],
    [",", "text", true],
    ["l", "text", true],
    ["l", "terminal", false],
    ["d", "terminal", false],
    ["r", "terminal", false],
  ])("Ctrl+%s in %s handled: %s", (key, where, handled) => {
    const target = where === "body" ? body : where === "text" ? textArea : terminalInput;
    const r = press(key, target);
    expect(r.handled).toBe(handled);
    expect(r.prevented).toBe(handled);
  });

  it("Ctrl+, opens the settings even from a text field; Ctrl+W there keeps the pane", () => {
    expect(press(",", textArea).store.getState().view).toBe("settings");
    expect(press("w", textArea).store.getState().panes).toHaveLength(1);
    expect(press("w", body).store.getState().panes).toHaveLength(0);
  });

  it("Ctrl+D splits right, Ctrl+Shift+D splits down", () => {
    expect(press("d", body).store.getState().panes).toHaveLength(2);
    expect(press("D", body, { shiftKey: true }).store.getState().panes).toHaveLength(2);
  });
});
