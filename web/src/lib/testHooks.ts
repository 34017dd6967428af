// Read-only views into the page for the browser tests and the benchmark. They exist only when
// the test harness marked the page before its scripts ran (`window.__TANDREL_TEST__`).
import type { Terminal } from "@xterm/xterm";

type HookWindow = Window & {
  __TANDREL_TEST__?: boolean;
  __TANDREL_TERMINALS__?: Map<string, TerminalProbe>;
  [name: string]: unknown;
};

export interface TerminalProbe {
  screen(): string;
  buffer(): string;
  /** Characters waiting for the widget in its write queue. */
  pending(): number;
  /** The window the widget asks for (its write queue's `window`). */
  window(): number;
  /** Hides the widget as the page does a pane it does not show, until its view shows it again. */
  park(): void;
  term: Terminal;
}

function hookWindow(): HookWindow | undefined {
  return typeof window === "undefined" ? undefined : (window as unknown as HookWindow);
}

export function testHooksEnabled(): boolean {
  return hookWindow()?.__TANDREL_TEST__ === true;
}

export function exposeForTests(name: string, value: unknown): void {
  const w = hookWindow();
  if (w && testHooksEnabled()) w[name] = value;
}

function lines(term: Terminal, from: number, to: number): string {
  const buf = term.buffer.active;
  const out: string[] = [];
  for (let i = from; i < to; i++) out.push(buf.getLine(i)?.translateToString(true) ?? "");
  return out.join("\n");
}

export function registerTerminalForTests(
  paneId: string,
  term: Terminal,
  queue: { pendingLength(): number; window(): number },
  park: () => void = () => {},
): () => void {
  const w = hookWindow();
  if (!w || !testHooksEnabled()) return () => {};
  const map = (w.__TANDREL_TERMINALS__ ??= new Map());
  const probe: TerminalProbe = {
    term,
    screen: () => lines(term, term.buffer.active.baseY, term.buffer.active.baseY + term.rows),
    buffer: () => lines(term, 0, term.buffer.active.length),
    pending: () => queue.pendingLength(),
    window: () => queue.window(),
    park,
  };
  map.set(paneId, probe);
  return () => {
    if (map.get(paneId) === probe) map.delete(paneId);
  };
}
