// The terminal widget of a pane, set up in one place: the pane's view mounts it, and the
// benchmark builds the very same widget beside it to feed it from memory.
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { Terminal } from "@xterm/xterm";
import { exposeForTests } from "../lib/testHooks";
import { OutputTurns, WriteQueue } from "./writeQueue";

/** Lines kept above the screen: enough to read back through an agent's session, while a line
 *  costs the widget some 8-10 KiB and every new line past the screen allocates until the
 *  scrollback is full, so a million lines cost gigabytes and most of a flood's time. Against
 *  1,000 lines, 5,000 cost no more memory under a flood than the spread between runs. */
export const SCROLLBACK_LINES = 5_000;

/** How a widget draws: into DOM rows, or with WebGL where the page has it. */
export type PaneRenderer = "dom" | "webgl";

/** The renderer panes use. DOM rows: in WebKitGTK (software GL under X) the WebGL add-on drew
 *  slower than DOM rows, up to half their speed, so it is loaded only when asked for. */
export const PANE_RENDERER: PaneRenderer = "dom";

const TERMINAL_THEME = { background: "#070A0F", foreground: "#D8E1EF", cursor: "#3B82F6", selectionBackground: "#1D4ED8AA" };

export interface PaneTerminal {
  term: Terminal;
  fit: FitAddon;
  /** Settles once the renderer is in place. */
  ready: Promise<void>;
  /** What the widget ended up drawing with (WebGL falls back to DOM rows where it cannot run). */
  renderer: () => PaneRenderer;
}

/** Puts WebGL drawing on an opened widget; false (DOM rows stay) where the page has no WebGL. */
async function attachWebgl(term: Terminal, onLost: () => void): Promise<boolean> {
  try {
    const { WebglAddon } = await import("@xterm/addon-webgl");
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

interface ViewportInternals {
  _sync?: (...args: unknown[]) => void;
}
interface CoreInternals {
  _viewport?: ViewportInternals;
  _renderService?: { addRefreshCallback?: (callback: () => void) => number };
}

/** The widget brings its scroll bar up to date for every line that scrolls in at the bottom:
 *  under a flood of short lines that is a third of its parsing time, for a bar drawn once a
 *  frame. Once a frame is enough. Left as it is where the widget's inside is not as expected. */
export function syncScrollBarOncePerFrame(term: Terminal): void {
  const core = (term as unknown as { _core?: CoreInternals })._core;
  const viewport = core?._viewport;
  const render = core?._renderService;
  const sync = viewport?._sync;
  if (!viewport || typeof sync !== "function" || typeof render?.addRefreshCallback !== "function") return;
  let queued = false;
  viewport._sync = (...args: unknown[]) => {
    // Calls with a position (a resize, a buffer switch) are made once a frame already.
    if (args.length > 0) return sync.apply(viewport, args);
    if (queued) return;
    queued = true;
    render.addRefreshCallback?.(() => {
      queued = false;
      sync.call(viewport);
    });
  };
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
  syncScrollBarOncePerFrame(term);
  let drawn: PaneRenderer = "dom";
  const ready =
    renderer === "webgl"
      ? attachWebgl(term, () => (drawn = "dom")).then((attached) => {
          if (attached) drawn = "webgl";
        })
      : Promise.resolve();
  return { term, fit, ready, renderer: () => drawn };
}

export function isAtBottom(term: Terminal): boolean {
  const buf = term.buffer.active;
  return buf.viewportY >= buf.baseY - 1;
}

/** The page's panes taking turns into their widgets (echoes first). */
const paneTurns = new OutputTurns();

/** The queue a pane's output goes through into its widget. */
export function paneWriteQueue(term: Terminal, onError: (error: unknown) => void): WriteQueue {
  return new WriteQueue(
    {
      write: (data, done) => term.write(data, done),
      isAtBottom: () => isAtBottom(term),
      // Only when not there already: the widget redraws every row of its screen for a scroll to
      // where it is, so a program redrawing two lines twenty times a second (an agent's
      // spinner) cost a full screen each time, most of the page's work while it thinks.
      scrollToBottom: () => {
        const buffer = term.buffer.active;
        if (buffer.viewportY !== buffer.baseY) term.scrollToBottom();
      },
    },
    onError,
    undefined,
    paneTurns,
  );
}

exposeForTests("__TANDREL_PANE_TERMINAL__", { create: createPaneTerminal, queue: paneWriteQueue });
