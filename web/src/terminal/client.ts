// The terminal client: the terminal commands and the two terminal events behind one page-wide
// object. The event listeners are registered once, on first need; a subscriber that throws
// does not keep the payload from the others.
//
// Flow control: the native side stops reading a pane's program while too much of its output
// is unacknowledged, so every output event is acknowledged exactly once. A pane with a
// mounted terminal widget acknowledges what the widget has parsed; for every other pane
// (another project's, one not shown, one the store does not know) the output is acknowledged
// as it arrives, once the page has taken it into its bounded store output, so a pane nobody
// looks at never stalls its program.
import { listen } from "../bridge/bridge";
import { commands } from "../bridge/invoke";
import { workspaceStore } from "../store/workspaceStore";

export interface TerminalOutput {
  paneId: string;
  /** The text. In the desktop app the output comes as `bytes` and this decodes them on first
   *  use: a listener that can take bytes should, so no string is built for a flood. */
  data: string;
  /** The text's UTF-8, where the page gets output as bytes (the desktop app). */
  bytes?: Uint8Array;
  processId?: number;
}

/** What a widget writes of one output event: its bytes where it came as bytes. */
export function outputContent(p: TerminalOutput): string | Uint8Array {
  return p.bytes ?? p.data;
}

/** How much one output event counts for the native side's flow control: bytes where it came as
 *  bytes, else UTF-16 code units (the unit the native side counted it in). */
export function outputLength(p: TerminalOutput): number {
  return p.bytes ? p.bytes.length : p.data.length;
}

export interface TerminalStatus {
  paneId: string;
  processId?: number;
  status: "running" | "exited" | "failed" | string;
  message?: string | null;
}

type Handler<T> = (payload: T) => void;

/** A process's acknowledgement of this much goes at once: far below the native side's pause
 *  mark (100,000 characters), so what waits never holds a pane back. */
export const ACK_EAGER_CHARS = 16 * 1024;
/** How long a smaller acknowledgement may wait for others. */
export const ACK_LATER_MS = 250;

class Subscribers<T extends { paneId: string }> {
  private all = new Set<Handler<T>>();
  private byPane = new Map<string, Set<Handler<T>>>();

  add(handler: Handler<T>, paneId?: string): () => void {
    if (paneId === undefined) {
      this.all.add(handler);
      return () => void this.all.delete(handler);
    }
    let set = this.byPane.get(paneId);
    if (!set) this.byPane.set(paneId, (set = new Set()));
    set.add(handler);
    return () => {
      const current = this.byPane.get(paneId);
      if (!current) return;
      current.delete(handler);
      if (current.size === 0) this.byPane.delete(paneId);
    };
  }

  deliver(payload: T) {
    const targets = [...this.all, ...(this.byPane.get(payload.paneId) ?? [])];
    for (const handler of targets) {
      try {
        handler(payload);
      } catch (error) {
        console.error("terminal subscriber failed", error);
      }
    }
  }

  paneCount(): number {
    return this.byPane.size;
  }
}

function isOutput(p: unknown): p is TerminalOutput {
  const v = p as TerminalOutput | null;
  return typeof v?.paneId === "string" && (v.bytes instanceof Uint8Array || typeof v.data === "string");
}

function isStatus(p: unknown): p is TerminalStatus {
  const v = p as TerminalStatus | null;
  return typeof v?.paneId === "string" && typeof v.status === "string";
}

export interface SpawnOptions {
  cwd: string;
  shell: string;
  cols?: number;
  rows?: number;
}

interface InputQueue {
  inFlight: boolean;
  pending: string;
  waiters: { resolve: (value: unknown) => void; reject: (error: unknown) => void }[];
}

export class TerminalClient {
  private registered = false;
  private inputs = new Map<string, InputQueue>();
  /** Panes whose output a mounted widget acknowledges itself, with how many claim it. */
  private widgets = new Map<string, number>();
  /** Per process: characters consumed and not yet sent, and the newest window its widget asked for. */
  private unacknowledged = new Map<number, { chars: number; window: number }>();
  private ackQueued = false;
  private ackTimer: ReturnType<typeof setTimeout> | undefined;
  readonly output = new Subscribers<TerminalOutput>();
  readonly exits = new Subscribers<TerminalStatus>();
  readonly statuses = new Subscribers<TerminalStatus>();

  /** Registers the two listeners the first time; a failure leaves it to the next use. */
  ensureListeners(): boolean {
    if (this.registered) return true;
    let offOutput: (() => void) | undefined;
    try {
      offOutput = listen("terminal-output", (p) => {
        if (isOutput(p)) this.receive(p);
      });
      listen("terminal-status", (p) => {
        if (!isStatus(p)) return;
        this.statuses.deliver(p);
        if (p.status !== "running") this.exits.deliver(p);
      });
      this.registered = true;
    } catch {
      offOutput?.();
    }
    return this.registered;
  }

  /** One output event: to its subscribers, then acknowledged unless a widget does it. */
  receive(p: TerminalOutput): void {
    this.output.deliver(p);
    if (!this.widgets.has(p.paneId) && typeof p.processId === "number") this.acknowledge(p.processId, outputLength(p));
  }

  /** A mounted widget takes over acknowledging the pane's output; the returned function gives
   *  it back. */
  claimOutput(paneId: string): () => void {
    this.widgets.set(paneId, (this.widgets.get(paneId) ?? 0) + 1);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const left = (this.widgets.get(paneId) ?? 1) - 1;
      if (left > 0) this.widgets.set(paneId, left);
      else this.widgets.delete(paneId);
    };
  }

  /** `chars` of the process's output were consumed (and its widget, once measured, asks for
   *  `window` on its way); sent with the others of this task, as the task ends (one call per
   *  process: a call per event would double the page's messages under flood). A flood's are
   *  not put on a timer: the widget's next parsing task would come first, and the paused pane,
   *  and with it the widget's next text, would wait for it. Only small ones wait (below). */
  acknowledge(processId: number, chars: number, window = 0): void {
    if (chars <= 0) return;
    const waiting = this.unacknowledged.get(processId);
    if (!waiting) this.unacknowledged.set(processId, { chars, window });
    else {
      waiting.chars += chars;
      if (window > 0) waiting.window = window;
    }
    // A little output (a spinner's redraw, an echo) is far from pausing its pane: its
    // acknowledgement waits to go with the next ones, a message every ACK_LATER_MS instead of one
    // per redraw of every pane. Enough to matter goes as this task ends.
    if ((this.unacknowledged.get(processId)?.chars ?? 0) < ACK_EAGER_CHARS) {
      this.ackTimer ??= setTimeout(() => this.flushAcknowledgements(), ACK_LATER_MS);
      return;
    }
    if (this.ackQueued) return;
    this.ackQueued = true;
    queueMicrotask(() => this.flushAcknowledgements());
  }

  private flushAcknowledgements(): void {
    this.ackQueued = false;
    if (this.ackTimer !== undefined) clearTimeout(this.ackTimer);
    this.ackTimer = undefined;
    const batch = [...this.unacknowledged];
    this.unacknowledged.clear();
    for (const [processId, { chars, window }] of batch) this.sendAcknowledgement(processId, chars, window).catch(() => {});
  }

  /** The one native call behind `acknowledge`; a window of 0 (a widget not yet measured) is
   *  left out. */
  protected sendAcknowledgement(processId: number, chars: number, window = 0): Promise<unknown> {
    return commands.acknowledgeTerminalOutput(processId, chars, window);
  }

  async spawn(paneId: string, options: SpawnOptions): Promise<void> {
    this.ensureListeners();
    await commands.spawnShell(paneId, options.cwd, options.shell, options.cols, options.rows);
  }

  /** Starts `command` in the pane's shell (an agent's line); the size as for `spawn`. */
  async run(paneId: string, command: string, cwd: string, cols?: number, rows?: number): Promise<void> {
    this.ensureListeners();
    await commands.runCommand(paneId, command, cwd, cols, rows);
  }

  /** Input to a pane, in order. Commands run as tasks on the native worker pool, where two
   *  writes in flight at once may land in either order; so one write per pane is in flight and
   *  keystrokes typed meanwhile go together in the next. */
  write(paneId: string, input: string): Promise<unknown> {
    let queue = this.inputs.get(paneId);
    if (!queue) this.inputs.set(paneId, (queue = { inFlight: false, pending: "", waiters: [] }));
    const q = queue;
    return new Promise((resolve, reject) => {
      q.pending += input;
      q.waiters.push({ resolve, reject });
      if (!q.inFlight) this.sendNext(paneId, q);
    });
  }

  private sendNext(paneId: string, q: InputQueue) {
    if (q.pending.length === 0) {
      q.inFlight = false;
      if (this.inputs.get(paneId) === q) this.inputs.delete(paneId);
      return;
    }
    q.inFlight = true;
    const text = q.pending;
    const waiters = q.waiters;
    q.pending = "";
    q.waiters = [];
    this.sendInput(paneId, text).then(
      (reply) => {
        for (const w of waiters) w.resolve(reply);
        this.sendNext(paneId, q);
      },
      (error) => {
        for (const w of waiters) w.reject(error);
        this.sendNext(paneId, q);
      },
    );
  }

  /** The one native call behind `write`. */
  protected sendInput(paneId: string, input: string): Promise<unknown> {
    return commands.writeToProcess(paneId, input);
  }

  resize(paneId: string, cols: number, rows: number): Promise<unknown> {
    return commands.resizeTerminal(paneId, cols, rows);
  }

  destroy(paneId: string): Promise<unknown> {
    return commands.killProcess(paneId);
  }

  async getCwd(paneId: string): Promise<string | null> {
    try {
      const cwd = await commands.getCwd(paneId);
      return typeof cwd === "string" ? cwd : null;
    } catch {
      return null;
    }
  }

  async getCwds(): Promise<Record<string, string>> {
    try {
      const cwds = await commands.getCwds();
      return cwds && typeof cwds === "object" ? cwds : {};
    } catch {
      return {};
    }
  }

  async detectShells(): Promise<unknown[]> {
    try {
      const shells = await commands.detectShells();
      return Array.isArray(shells) ? shells : [];
    } catch {
      return [];
    }
  }

  onData(handler: Handler<TerminalOutput>): () => void {
    this.ensureListeners();
    return this.output.add(handler);
  }

  onDataForSession(paneId: string, handler: Handler<TerminalOutput>): () => void {
    this.ensureListeners();
    return this.output.add(handler, paneId);
  }

  onExit(handler: Handler<TerminalStatus>): () => void {
    this.ensureListeners();
    return this.exits.add(handler);
  }

  onExitForSession(paneId: string, handler: Handler<TerminalStatus>): () => void {
    this.ensureListeners();
    return this.exits.add(handler, paneId);
  }

  /** Every status payload, "running" included (the page-wide status handling needs it). */
  onStatus(handler: Handler<TerminalStatus>): () => void {
    this.ensureListeners();
    return this.statuses.add(handler);
  }

  readonly sessionBuffers = {
    load: (paneId: string): string => (workspaceStore.getState().terminalOutput[paneId] ?? []).join(""),
  };
}

export const terminalClient = new TerminalClient();

/** Page-wide last fitted size per pane, so a process starts at the visible size. */
export const sizeCache = new Map<string, { cols: number; rows: number }>();
