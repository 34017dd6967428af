// Each pane's terminal widget, owned here rather than by the view that shows it. A widget lives
// as long as its pane is in the grid: hiding the pane (another screen, another pane maximized)
// parks its element out of sight, where the widget keeps parsing the pane's output and does no
// drawing, and showing it again moves the same element back. So coming back is instant and
// exact, and no stored output is ever fed to a fresh widget that would answer the terminal
// queries in it as if the program had just sent them.
//
// Where stored output still has to be drawn into a new widget (a workspace opened again, the
// page reloaded, the app restarted), it goes through `writeWithoutAnswers`: while that text is
// parsed, the queries in it are taken by handlers that answer nothing. Typed input is never
// held back: only the widget's answers are kept from the program, and only for replayed text.
import type { FitAddon } from "@xterm/addon-fit";
import type { IDisposable, Terminal } from "@xterm/xterm";
import { errorMessage, windowOp } from "../bridge/bridge";
import { registerTerminalForTests } from "../lib/testHooks";
import { workspaceStore } from "../store/workspaceStore";
import { outputContent, sizeCache, terminalClient } from "./client";
import { createPaneTerminal, isAtBottom, paneWriteQueue } from "./paneTerminal";
import { exitLine } from "./pipeline";
import { savedHistory } from "./history";
import type { WriteQueue } from "./writeQueue";

/** How the native side's refusal of input past a pane's bound begins. */
const INPUT_REFUSED_PREFIX = "Input not sent: ";
/** A second fit once layout has settled (fonts, the grid's own sizing). */
const SECOND_FIT_MS = 80;
/** Shown in a pane that has no output yet. */
export const FIRST_LINE = "Tandrel embedded command terminal.";

/** Before a new program after history from an earlier run: the modes that run's program set
 *  (mouse reports, focus reports, bracketed paste, application keys, the alternate screen)
 *  would otherwise shape what the new one is sent, so they go back to a fresh terminal's.
 *  Attributes too. The normal screen comes back by 1047, not 1049, which would also put the
 *  cursor back where it was saved (nowhere: the top). Not after a reload of the page: the program still running there is the one
 *  that set them. */
export const HISTORY_MODES_RESET =
  "\x1b[?1047l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1004l\x1b[?2004l\x1b[?1l\x1b>\x1b[?25h\x1b[0m";

/** OSC colour numbers a program may ask about with `?` (palette, foreground, background, cursor). */
const COLOUR_QUERY_OSC = [4, 10, 11, 12];

/** Handlers that take every query the widget would answer, answering nothing; handlers added
 *  last run first, so these stand in front of the widget's own while they exist. */
function swallowQueries(term: Terminal): IDisposable[] {
  const taken = () => true;
  const csi = [
    { final: "c" }, // primary device attributes
    { prefix: ">", final: "c" }, // secondary device attributes
    { prefix: "=", final: "c" }, // tertiary device attributes
    { final: "n" }, // status and cursor position reports
    { prefix: "?", final: "n" },
    { intermediates: "$", final: "p" }, // mode reports
    { prefix: "?", intermediates: "$", final: "p" },
    { final: "t" }, // window reports
    { prefix: ">", final: "q" }, // terminal name and version
    { prefix: "?", final: "u" }, // keyboard protocol flags
  ];
  const guards: IDisposable[] = csi.map((id) => term.parser.registerCsiHandler(id, taken));
  for (const ident of COLOUR_QUERY_OSC) {
    // Only a query is taken: a colour set in replayed output still applies.
    guards.push(term.parser.registerOscHandler(ident, (data) => data.split(";").includes("?")));
  }
  guards.push(term.parser.registerDcsHandler({ intermediates: "$", final: "q" }, taken)); // setting reports
  guards.push(term.parser.registerDcsHandler({ intermediates: "+", final: "q" }, taken)); // capability reports
  return guards;
}

/** Draws `text` into the widget without sending any answer to a query in it to the program.
 *  Writes after it are parsed with the widget's own handlers again: the guards go in the
 *  write's callback, which the widget runs before it parses the next write. */
export function writeWithoutAnswers(term: Terminal, text: string, done?: () => void): void {
  if (text.length === 0) {
    done?.();
    return;
  }
  const guards = swallowQueries(term);
  term.write(text, () => {
    for (const guard of guards) guard.dispose();
    done?.();
  });
}

interface PaneWidget {
  paneId: string;
  /** The element the widget was opened in; moved between pane bodies and the parking place. */
  host: HTMLDivElement;
  term: Terminal;
  fit: FitAddon;
  queue: WriteQueue;
  error?: string;
  /** Told of an error while the widget is shown. */
  onError?: (message: string) => void;
  cleanups: (() => void)[];
  /** Drawn history whose modes a new program must not inherit. */
  historyModes: boolean;
}

const widgets = new Map<string, PaneWidget>();
let parking: HTMLDivElement | undefined;
let storeWatch: (() => void) | undefined;
let windowFocused = typeof document === "undefined" || document.hasFocus();

/** Where hidden widgets wait: out of the layout, so the widget draws nothing there. */
function parkingPlace(): HTMLDivElement {
  if (parking && parking.isConnected) return parking;
  parking = document.createElement("div");
  parking.className = "tn-pane-parking";
  parking.style.display = "none";
  document.body.appendChild(parking);
  return parking;
}

/** The hidden panes the native side was last told of. */
let quietTold = "";
let quietQueued = false;

/** Tells the native side which panes' widgets are hidden, once the moves of this task are done:
 *  it gathers their output into a delivery every quarter of a second (instead of one per
 *  redraw), and lets a pane's go at once when it is shown. Their widgets parse in small turns
 *  behind the panes on screen. Where the page is not the desktop
 *  app's, nothing gathers and the refusal is of no matter. */
function tellQuietPanes(): void {
  if (quietQueued) return;
  quietQueued = true;
  queueMicrotask(() => {
    quietQueued = false;
    const quiet: string[] = [];
    for (const w of widgets.values()) {
      const hidden = !w.host.isConnected || w.host.parentElement === parking;
      w.queue.setHidden(hidden);
      if (hidden) quiet.push(w.paneId);
    }
    quiet.sort();
    const told = quiet.join("\n");
    if (told === quietTold) return;
    quietTold = told;
    windowOp("setQuietPanes", { panes: quiet }).catch(() => {});
  });
}

function reportError(widget: PaneWidget, error: unknown): void {
  widget.error = errorMessage(error);
  widget.onError?.(widget.error);
}

/** The cursor blinks only while the window has the focus: a blink is a frame a second per
 *  pane, drawn for nobody. */
function applyBlink(term: Terminal): void {
  const blink = windowFocused;
  if (term.options.cursorBlink !== blink) term.options.cursorBlink = blink;
}

function watchWindowFocus(): void {
  const update = (focused: boolean) => {
    windowFocused = focused;
    for (const w of widgets.values()) applyBlink(w.term);
  };
  window.addEventListener("focus", () => update(true));
  window.addEventListener("blur", () => update(false));
}

/** Widgets of panes that left the grid (closed, or another workspace opened) go with them. */
function watchPanes(): void {
  if (storeWatch) return;
  watchWindowFocus();
  storeWatch = workspaceStore.subscribe((s, before) => {
    if (s.panes === before.panes) return;
    const ids = new Set(s.panes.map((p) => p.id));
    for (const paneId of [...widgets.keys()]) if (!ids.has(paneId)) disposePaneWidget(paneId);
  });
}

function createWidget(paneId: string, body: HTMLElement): PaneWidget {
  watchPanes();
  const host = document.createElement("div");
  host.className = "tn-pane-widget";
  host.style.width = "100%";
  host.style.height = "100%";
  body.appendChild(host);
  const made = createPaneTerminal(host, workspaceStore.getState().settings.terminalFontSize);
  const term = made.term;
  applyBlink(term);
  const widget: PaneWidget = { paneId, host, term, fit: made.fit, queue: undefined as unknown as WriteQueue, cleanups: [], historyModes: false };
  const queue = paneWriteQueue(term, (e) => reportError(widget, e));
  widget.queue = queue;
  widget.cleanups.push(() => queue.dispose());
  widget.cleanups.push(
    registerTerminalForTests(paneId, term, queue, () => {
      parkingPlace().appendChild(host);
      tellQuietPanes();
    }),
  );

  // What the pane printed before this widget existed: drawn, never answered.
  const stored = terminalClient.sessionBuffers.load(paneId);
  const history = stored ? "" : savedHistory(paneId);
  if (stored) writeWithoutAnswers(term, stored, () => term.scrollToBottom());
  else if (history) {
    writeWithoutAnswers(term, history + "\r\n", () => term.scrollToBottom());
    widget.historyModes = true;
  }
  else term.writeln(FIRST_LINE);

  // The widget acknowledges the pane's output as it parses it, shown or not, so a hidden pane
  // is as current as a shown one.
  widget.cleanups.push(terminalClient.claimOutput(paneId));
  widget.cleanups.push(
    terminalClient.onDataForSession(paneId, (p) => {
      const processId = p.processId;
      queue.push(outputContent(p), processId === undefined ? undefined : (chars) => terminalClient.acknowledge(processId, chars, queue.window()));
    }),
  );
  widget.cleanups.push(terminalClient.onExitForSession(paneId, (p) => queue.push(exitLine(p.status, p.message))));
  const input = term.onData((data) => {
    queue.typed();
    // A pane that has ended refuses input quietly (its end is on screen already); input
    // refused because the pane's program stopped reading is said where it was typed.
    terminalClient.write(paneId, data).catch((e) => {
      const message = errorMessage(e);
      if (message.startsWith(INPUT_REFUSED_PREFIX)) queue.push(`\r\n[${message}]\r\n`);
    });
  });
  widget.cleanups.push(() => input.dispose());
  widgets.set(paneId, widget);
  return widget;
}

/** Fit to the container and keep the reader where they were: at the bottom, or on their line. */
function fitKeepingScroll(term: Terminal, fit: FitAddon) {
  const atBottom = isAtBottom(term);
  const top = term.buffer.active.viewportY;
  fit.fit();
  if (atBottom) term.scrollToBottom();
  else term.scrollToLine(Math.min(top, term.buffer.active.baseY));
}

export interface ShownPane {
  term: Terminal;
  /** Fits the widget to the pane body and tells the pane's program its size. */
  fit(): void;
  /** Parks the widget again; it goes on parsing. */
  hide(): void;
}

/** Shows the pane's widget in `body`, making it on first need. Errors of the widget while
 *  shown (an earlier one at once) go to `onError`. */
export function showPaneWidget(paneId: string, body: HTMLElement, onError: (message: string) => void): ShownPane {
  const existing = widgets.get(paneId);
  const widget = existing ?? createWidget(paneId, body);
  const { term, fit, host } = widget;
  if (existing) body.appendChild(host);
  tellQuietPanes();
  widget.onError = onError;
  if (widget.error) onError(widget.error);
  const fontSize = workspaceStore.getState().settings.terminalFontSize;
  if (term.options.fontSize !== fontSize) term.options.fontSize = fontSize;
  const s = workspaceStore.getState();
  if (s.activePaneId === paneId || s.activePaneId === undefined) term.focus();

  let shown = true;
  const doFit = () => {
    if (!shown) return;
    try {
      fitKeepingScroll(term, fit);
      sizeCache.set(paneId, { cols: term.cols, rows: term.rows });
      terminalClient.resize(paneId, term.cols, term.rows).catch(() => {});
    } catch (e) {
      reportError(widget, e);
    }
  };
  const frame = requestAnimationFrame(doFit);
  const timer = setTimeout(doFit, SECOND_FIT_MS);
  const observer = new ResizeObserver(() => doFit());
  observer.observe(body);
  return {
    term,
    fit: doFit,
    hide: () => {
      if (!shown) return;
      shown = false;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      observer.disconnect();
      if (widget.onError === onError) widget.onError = undefined;
      // Still the pane's widget (not closed meanwhile): out of sight until shown again.
      if (widgets.get(paneId) === widget && host.parentElement === body) parkingPlace().appendChild(host);
      tellQuietPanes();
    },
  };
}

/** The pane is about to start a new program: what drawn history left set goes back. */
export function beforeNewProgram(paneId: string): void {
  const widget = widgets.get(paneId);
  if (!widget?.historyModes) return;
  widget.historyModes = false;
  widget.term.write(HISTORY_MODES_RESET);
}

/** The pane's widget, shown or not. */
export function paneTerminal(paneId: string): Terminal | undefined {
  return widgets.get(paneId)?.term;
}

/** Ends the pane's widget: its output goes back to being acknowledged as it arrives. */
export function disposePaneWidget(paneId: string): void {
  const widget = widgets.get(paneId);
  if (!widget) return;
  widgets.delete(paneId);
  for (const cleanup of widget.cleanups.reverse()) cleanup();
  widget.term.dispose();
  widget.host.remove();
  tellQuietPanes();
}
