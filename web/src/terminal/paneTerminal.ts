// The terminal widget of a pane, set up in one place: the pane's view mounts it, and the
// benchmark builds the very same widget beside it to feed it from memory.
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal } from "@xterm/xterm";
import { exposeForTests } from "../lib/testHooks";
import { WriteQueue } from "./writeQueue";

/** Lines kept above the screen: enough to read back through an agent's session, while a line
 *  costs the widget some 8-10 KiB and every new line past the screen allocates until the
 *  scrollback is full, so a million lines cost gigabytes and most of a flood's time. */
export const SCROLLBACK_LINES = 5_000;

/** How a widget draws: into DOM rows, or with WebGL where the page has it. */
export type PaneRenderer = "dom" | "webgl";

/** The renderer panes use. */
export const PANE_RENDERER: PaneRenderer = "dom";

const TERMINAL_THEME = { background: "#070A0F", foreground: "#D8E1EF", cursor: "#3B82F6", selectionBackground: "#1D4ED8AA" };

export interface PaneTerminal {
  term: Terminal;
  fit: FitAddon;
  /** What the widget ended up drawing with (WebGL falls back to DOM rows where it cannot run). */
  renderer: () => PaneRenderer;
}

/** Puts WebGL drawing on an opened widget; false (DOM rows stay) where the page has no WebGL. */
function attachWebgl(term: Terminal, onLost: () => void): boolean {
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => {
      // The widget goes back to its DOM rows when the add-on goes.
      webgl.dispose();
      onLost();
    });
    term.loadAddon(webgl);
    return true;
  } catch {
    return false;
  }
}

export function createPaneTerminal(body: HTMLElement, fontSize: number, renderer: PaneRenderer = PANE_RENDERER): PaneTerminal {
  const term = new Terminal({
    cursorBlink: true,
    convertEol: true,
    fontFamily: "JetBrains Mono, Cascadia Code, monospace",
    fontSize,
    theme: TERMINAL_THEME,
    scrollback: SCROLLBACK_LINES,
    scrollOnUserInput: true,
    smoothScrollDuration: 0,
    // The Unicode 11 width table is reached through the proposed API.
    allowProposedApi: true,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  // Wide characters (emoji, CJK) take two cells, as the programs drawing them expect.
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = "11";
  term.open(body);
  let drawn: PaneRenderer = "dom";
  if (renderer === "webgl" && attachWebgl(term, () => (drawn = "dom"))) drawn = "webgl";
  return { term, fit, renderer: () => drawn };
}

export function isAtBottom(term: Terminal): boolean {
  const buf = term.buffer.active;
  return buf.viewportY >= buf.baseY - 1;
}

/** The queue a pane's output goes through into its widget. */
export function paneWriteQueue(term: Terminal, onError: (error: unknown) => void): WriteQueue {
  return new WriteQueue(
    { write: (data, done) => term.write(data, done), isAtBottom: () => isAtBottom(term), scrollToBottom: () => term.scrollToBottom() },
    onError,
  );
}

exposeForTests("__TANDREL_PANE_TERMINAL__", { create: createPaneTerminal, queue: paneWriteQueue });
