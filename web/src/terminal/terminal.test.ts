import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createWorkspaceStore, MAX_OUTPUT_CHARS } from "../store/workspaceStore";
import type { Agent } from "../store/types";
import { TerminalClient, type TerminalOutput, type TerminalStatus } from "./client";
import { DRAG_TOKEN_MIME, dragToken, droppedPathText, isOwnDrag, parseSkillPayload, skillDropText } from "./drops";
import { gridShape } from "./PaneGrid";
import { exitLine, SESSION_TAIL_CHARS, sessionTail, startOutputPipeline } from "./pipeline";
import {
  ECHO_FIRST_MS,
  OutputTurns,
  SPEED_SAMPLE_MIN_CHARS,
  TURN_CHARS,
  PACE_MS,
  WHOLE_WRITE_CHARS,
  WINDOW_MS,
  WRITE_CHARS_IN_FLIGHT,
  WRITE_SLICE_CHARS,
  WriteQueue,
} from "./writeQueue";

describe("grid shape", () => {
  it.each([
    [0, false, 1, 1],
    [1, false, 1, 1],
    [2, false, 2, 1],
    [4, false, 2, 2],
    [5, false, 3, 2],
    [7, false, 3, 3],
    [9, false, 3, 3],
    [10, false, 4, 3],
    [1, true, 1, 1],
  ])("%i panes (maximized %s): %i columns, %i rows", (n, maximized, cols, rows) => {
    expect(gridShape(n, maximized)).toEqual({ cols, rows });
  });
});

describe("write queue", () => {
  function sink(opts: { atBottom?: boolean; failOn?: number } = {}) {
    const writes: string[] = [];
    let scrolls = 0;
    let bottom = opts.atBottom ?? true;
    return {
      writes,
      get scrolls() {
        return scrolls;
      },
      setBottom(b: boolean) {
        bottom = b;
      },
      write(data: string, done: () => void) {
        if (opts.failOn === writes.length) throw new Error("renderer gone");
        writes.push(data);
        setTimeout(done, 0);
      },
      isAtBottom: () => bottom,
      scrollToBottom: () => void scrolls++,
    };
  }
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a burst of 200000 characters goes in ordered slices, its last one whole, and stays at the bottom", async () => {
    const s = sink();
    const q = new WriteQueue(s, () => {});
    const text = Array.from({ length: 200000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    q.push(text);
    await vi.runAllTimersAsync();
    expect(s.writes.map((w) => w.length)).toEqual([WRITE_SLICE_CHARS, WRITE_SLICE_CHARS, 200000 - 2 * WRITE_SLICE_CHARS]);
    expect(s.writes.join("")).toBe(text);
    expect(s.scrolls).toBe(3);
  });

  it("a reader scrolled up is not pulled down; many small pushes are joined in order", async () => {
    const s = sink({ atBottom: false });
    const q = new WriteQueue(s, () => {});
    for (let i = 0; i < 1000; i++) q.push(`${i},`);
    q.push("");
    await vi.runAllTimersAsync();
    expect(s.writes.join("")).toBe(Array.from({ length: 1000 }, (_, i) => `${i},`).join(""));
    expect(s.scrolls).toBe(0);
  });

  it("a write that throws stops the queue and reports the error", async () => {
    const s = sink({ failOn: 1 });
    const errors: unknown[] = [];
    const q = new WriteQueue(s, (e) => errors.push((e as Error).message));
    q.push("x".repeat(WRITE_SLICE_CHARS * 3));
    await vi.runAllTimersAsync();
    expect(s.writes).toHaveLength(1);
    expect(errors).toEqual(["renderer gone"]);
    expect(q.pendingLength()).toBe(0);
  });
});

/** A widget that parses only when told to, oldest write first, taking `msPerChar` of the
 *  clock's time per character. */
function manualSink(msPerChar = 0) {
  const writes: { data: string; done: () => void }[] = [];
  const clock = { now: 0 };
  return {
    writes,
    clock,
    parseOldest() {
      const write = writes.shift();
      if (!write) return;
      clock.now += write.data.length * msPerChar;
      write.done();
    },
    write: (data: string, done: () => void) => void writes.push({ data, done }),
    isAtBottom: () => true,
    scrollToBottom: () => {},
  };
}

/** A queue on the sink's clock: a widget whose speed it never measures when the clock stands. */
const queueOn = (s: ReturnType<typeof manualSink>) => new WriteQueue(s, () => {}, () => s.clock.now);

describe("write queue consumption", () => {
  /** Characters written and not yet parsed. */
  const unparsed = (s: ReturnType<typeof manualSink>) => s.writes.reduce((n, w) => n + w.data.length, 0);

  it.each([
    // A pane's batch is a little more than a slice: it goes uncut.
    ["batches of a pane", Array.from({ length: 6 }, () => WRITE_SLICE_CHARS + 7000), true],
    // One text far larger than a slice (output gathered while the page was behind) is cut, and
    // counted consumed slice by slice.
    ["one large text", [WRITE_SLICE_CHARS * 9], false],
    ["texts around the whole-write limit", [WHOLE_WRITE_CHARS, WHOLE_WRITE_CHARS + 1, 10, WHOLE_WRITE_CHARS], false],
  ])("%s: in order, the widget holds a bounded amount, each character counted consumed once it is handed over", async (_, sizes, whole) => {
    const s = manualSink();
    const q = queueOn(s);
    const consumed = sizes.map(() => 0);
    const texts = sizes.map((n, i) => String.fromCharCode(97 + i).repeat(n));
    texts.forEach((text, i) => q.push(text, (chars) => (consumed[i] += chars)));
    await Promise.resolve();
    const handed: string[] = [];
    let largest = 0;
    while (s.writes.length > 0) {
      largest = Math.max(largest, unparsed(s));
      // Never more in the widget than its flight's worth plus one write started below it.
      expect(unparsed(s)).toBeLessThanOrEqual(WRITE_CHARS_IN_FLIGHT + WHOLE_WRITE_CHARS);
      // Consumed: exactly what is in the widget already, text by text, in order.
      let left = handed.join("").length + unparsed(s);
      expect(consumed).toEqual(texts.map((t) => {
        const inWidget = Math.min(t.length, left);
        left -= inWidget;
        return inWidget;
      }));
      handed.push(s.writes[0].data);
      s.parseOldest();
    }
    expect(handed.join("")).toBe(texts.join(""));
    expect(consumed).toEqual(sizes);
    expect(largest).toBeGreaterThanOrEqual(WRITE_CHARS_IN_FLIGHT - WRITE_SLICE_CHARS);
    if (whole) expect(handed.map((w) => w.length)).toEqual(sizes);
    expect(Math.max(...handed.map((w) => w.length))).toBeLessThanOrEqual(WHOLE_WRITE_CHARS);
  });

  it.each([
    ["the pane goes", (q: WriteQueue) => q.dispose()],
    ["the widget fails", (_q: WriteQueue, s: ReturnType<typeof manualSink>) => {
      s.write = () => {
        throw new Error("renderer gone");
      };
      s.parseOldest();
    }],
  ])("when %s, what it held counts as consumed, so the pane is not held back", async (_, end) => {
    const s = manualSink();
    const q = queueOn(s);
    const consumed = Array.from({ length: 9 }, () => 0);
    // One text is cut into slices, so part of it is in the widget when the end comes.
    const sizes = [...Array.from({ length: 7 }, () => WRITE_SLICE_CHARS), 3 * WRITE_SLICE_CHARS];
    sizes.forEach((n, i) => q.push("x".repeat(n), (chars) => (consumed[i] += chars)));
    await Promise.resolve();
    end(q, s);
    expect(consumed.slice(0, 8)).toEqual(sizes);
    q.push("late", (chars) => (consumed[8] += chars));
    if (consumed[8] === 0) {
      await Promise.resolve();
      while (s.writes.length > 0) s.parseOldest();
    }
    expect(consumed[8]).toBe(4);
  });
});

describe("write queue: output as bytes", () => {
  const encoder = new TextEncoder();
  /** Every write kept as it came; the widget parses each at once. */
  function byteSink() {
    const writes: (string | Uint8Array)[] = [];
    return {
      writes,
      write(data: string | Uint8Array, done: () => void) {
        writes.push(typeof data === "string" ? data : data.slice());
        setTimeout(done, 0);
      },
      isAtBottom: () => true,
      scrollToBottom: () => {},
    };
  }
  const joinBytes = (parts: Uint8Array[]) => {
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      all.set(p, at);
      at += p.length;
    }
    return all;
  };
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    // Batches of a pane, each a little more than a slice, with characters of every width.
    ["batches of mixed characters", Array.from({ length: 5 }, (_, i) => "é漢😀─x".repeat(9000 + i * 17))],
    // One text far larger than a slice: cut inside characters, which the widget's decoder joins.
    ["one large text", ["漢字😀".repeat(60000)]],
    ["many echoes", Array.from({ length: 300 }, (_, i) => `${i}é`)],
  ])("%s: the widget gets the bytes in order, every byte counted consumed once", async (_, texts) => {
    const s = byteSink();
    const q = new WriteQueue(s, () => {});
    const encoded = texts.map((t) => encoder.encode(t));
    const consumed = encoded.map(() => 0);
    encoded.forEach((bytes, i) => q.push(bytes, (n) => (consumed[i] += n)));
    await vi.runAllTimersAsync();
    expect(s.writes.every((w) => w instanceof Uint8Array)).toBe(true);
    expect(new TextDecoder().decode(joinBytes(s.writes as Uint8Array[]))).toBe(texts.join(""));
    expect(consumed).toEqual(encoded.map((b) => b.length));
    expect(Math.max(...s.writes.map((w) => w.length))).toBeLessThanOrEqual(WHOLE_WRITE_CHARS);
  });

  it("strings and bytes keep their order, each write of one kind", async () => {
    const s = byteSink();
    const q = new WriteQueue(s, () => {});
    q.push(encoder.encode("from the program "));
    q.push("[the page's own line]");
    q.push(encoder.encode(" é and on"));
    await vi.runAllTimersAsync();
    expect(s.writes.map((w) => (typeof w === "string" ? w : new TextDecoder().decode(w)))).toEqual([
      "from the program ",
      "[the page's own line]",
      " é and on",
    ]);
  });
});

describe("write queue: panes take turns while one is typed in", () => {
  it("the flooding pane's widget holds one small write at a time while another pane echoes, and all as before once typing stops", async () => {
    const clock = { now: 0 };
    const turns = new OutputTurns(() => clock.now);
    const flood = manualSink();
    const typed = manualSink();
    const floodQueue = new WriteQueue(flood, () => {}, () => clock.now, turns);
    const typedQueue = new WriteQueue(typed, () => {}, () => clock.now, turns);
    const text = "z".repeat(WRITE_CHARS_IN_FLIGHT * 2);
    typedQueue.typed();
    typedQueue.push("a");
    floodQueue.push(text);
    await Promise.resolve();
    expect(typed.writes.map((w) => w.data)).toEqual(["a"]);
    const handed: string[] = [];
    // Each parsed write lets the next in only in a task of its own.
    for (let i = 0; i < 4; i++) {
      expect(flood.writes).toHaveLength(1);
      expect(flood.writes[0].data.length).toBeLessThanOrEqual(TURN_CHARS);
      handed.push(flood.writes[0].data);
      flood.parseOldest();
      expect(flood.writes).toHaveLength(0);
      await new Promise((r) => setTimeout(r, 0));
    }
    // Typing stopped: the widget gets its flight's worth again.
    clock.now += ECHO_FIRST_MS;
    handed.push(flood.writes[0].data);
    flood.parseOldest();
    expect(flood.writes.reduce((n, w) => n + w.data.length, 0)).toBeGreaterThan(TURN_CHARS);
    while (flood.writes.length > 0) {
      handed.push(flood.writes[0].data);
      flood.parseOldest();
    }
    expect(handed.join("")).toBe(text);
  });

  it("a program's own short redraws in a pane nobody types in leave the flood its full flight", async () => {
    const clock = { now: 0 };
    const turns = new OutputTurns(() => clock.now);
    const flood = manualSink();
    const spinner = manualSink();
    const floodQueue = new WriteQueue(flood, () => {}, () => clock.now, turns);
    const spinnerQueue = new WriteQueue(spinner, () => {}, () => clock.now, turns);
    // Typed in long ago: those keys' echoes are over.
    spinnerQueue.typed();
    clock.now += ECHO_FIRST_MS;
    spinnerQueue.push("\x1b[20;3H⠋ Thinking\x1b[K");
    floodQueue.push("z".repeat(WRITE_CHARS_IN_FLIGHT * 2));
    await Promise.resolve();
    expect(flood.writes.reduce((n, w) => n + w.data.length, 0)).toBeGreaterThan(TURN_CHARS);
  });
});

describe("write queue: panes not typed in draw on a shared tick", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("spinners' short redraws wait for the tick and go together; the typed pane's echo and a flood go at once", async () => {
    const clock = { now: 30 };
    const turns = new OutputTurns(() => clock.now);
    const sinks = [manualSink(), manualSink(), manualSink(), manualSink()];
    const [spinA, spinB, typed, flood] = sinks.map((s) => new WriteQueue(s, () => {}, () => clock.now, turns));
    typed.typed();
    spinA.push("a1");
    spinB.push("b1");
    typed.push("x");
    const big = "z".repeat(WRITE_SLICE_CHARS);
    flood.push(big);
    await Promise.resolve();
    expect(sinks.slice(0, 3).map((s) => s.writes.map((w) => w.data))).toEqual([[], [], ["x"]]);
    // The flood is not held for the tick (it makes way for the echo in small writes).
    expect(sinks[3].writes.map((w) => w.data).join("")).toBe(big.slice(0, TURN_CHARS));
    spinA.push("a2");
    await vi.advanceTimersByTimeAsync(PACE_MS - 30 - 1);
    expect(sinks[0].writes).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sinks[0].writes.map((w) => w.data)).toEqual(["a1a2"]);
    expect(sinks[1].writes.map((w) => w.data)).toEqual(["b1"]);
  });
});

describe("write queue: the widget's measured speed", () => {
  const batch = WRITE_SLICE_CHARS + 7000;

  it.each([
    // Speeds of a power of two, so the measure is exact: about 16 Mi characters a second, and
    // about `yes` speed; texts one at a time, then a backlog (several writes in the widget).
    ["a fast widget", 2 ** -14, batch, 8, WINDOW_MS * 2 ** 14],
    ["a slow widget", 2 ** -10, batch, 8, WINDOW_MS * 2 ** 10],
    // Echoes and prompts, one at a time, tell nothing of the speed.
    ["output too short to measure", 2 ** -10, SPEED_SAMPLE_MIN_CHARS - 1, 0, 0],
  ])("%s: the window is what it parses in WINDOW_MS", async (_, msPerChar, size, backlog, window) => {
    const s = manualSink(msPerChar);
    const q = queueOn(s);
    expect(q.window()).toBe(0);
    // The widget idle between texts: that time is not parsing time.
    for (let i = 0; i < 6; i++) {
      s.clock.now += 50;
      q.push("y".repeat(size), () => {});
      await Promise.resolve();
      s.parseOldest();
    }
    s.clock.now += 50;
    for (let i = 0; i < backlog; i++) q.push("y".repeat(size), () => {});
    await Promise.resolve();
    while (s.writes.length > 0) s.parseOldest();
    expect(q.window()).toBe(window);
  });
});

describe("session tail", () => {
  const T = SESSION_TAIL_CHARS;
  it.each([
    ["both short", 10, 20],
    ["together just over the tail", T - 5, 10],
    ["a long tail and a short event", T, 1],
    ["an event as long as the tail", 30, T],
    ["an event far longer than the tail", T, 5 * T + 3],
  ])("%s: the last characters of both, in order", (_, baseLength, dataLength) => {
    const base = Array.from({ length: baseLength }, (_, i) => String.fromCharCode(65 + (i % 26))).join("");
    const data = Array.from({ length: dataLength }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    expect(sessionTail(base, data)).toBe((base + data).slice(-T));
  });
});

describe("drops", () => {
  it.each([
    ['{"name":"pdf","relativePath":"skills/pdf/SKILL.md"}', { name: "pdf", description: "", path: "", relativePath: "skills/pdf/SKILL.md", scope: "workspace" }],
    ['{"name":"","relativePath":"x"}', undefined],
    ['{"name":"a"}', undefined],
    ["not json", undefined],
    ["null", undefined],
  ])("skill payload %s", (text, expected) => expect(parseSkillPayload(text)).toEqual(expected));

  it.each([
    ["/home/u/project/src/main.ts", "posix", "/home/u/project/src/main.ts"],
    ["/home/u/my project/a.ts", "posix", "'/home/u/my project/a.ts'"],
    ["/tmp/it's $HOME/`x`", "posix", "'/tmp/it'\\''s $HOME/`x`'"],
    ["/tmp/a*b", "fish", "'/tmp/a*b'"],
  ] as const)("dropped path %s for %s", (path, shell, typed) => {
    const text = droppedPathText(path, shell);
    expect(text).toBe(typed);
    expect(text.endsWith("\r") || text.endsWith("\n")).toBe(false);
  });

  it.each([
    // ^C would end the quoted line and CR run the rest: both go before quoting.
    ["x\u0003  echo INJECTED-$((6*7))\r", "'x  echo INJECTED-$((6*7))'"],
    ["a\u0015b\u001b[Ac\u007fd\u009be", "'ab[Acde'"],
    ["two\nlines", "'two\\nlines'"],
    ["/plain/\u0000path", "/plain/path"],
  ])("dropped text %j keeps no control character", (dropped, typed) => {
    expect(droppedPathText(dropped, "posix")).toBe(typed);
  });

  it.each([
    [{ agentRunning: true, codex: false }, "Use it.\r"],
    [{ agentRunning: true, codex: true }, "PRE\n\nUse it.\r"],
    [{ agentRunning: false, codex: false }, "Use it."],
    [{ agentRunning: false, codex: true }, "Use it."],
  ])("a skill drop on %j types %j", (target, typed) => {
    expect(skillDropText("Use\u0003 it.", target, "PRE")).toBe(typed);
  });

  it("takes skill drops only with this page's drag token", () => {
    const carrying = (token?: string) => ({ getData: (type: string) => (type === DRAG_TOKEN_MIME && token !== undefined ? token : "") });
    expect(isOwnDrag(carrying(dragToken()))).toBe(true);
    for (const token of [undefined, "", "guessed", dragToken().toUpperCase()]) expect(isOwnDrag(carrying(token))).toBe(false);
  });
});

/** The terminal client with its native calls recorded instead of sent. */
class RecordingClient extends TerminalClient {
  killed: string[] = [];
  acknowledged: number[][] = [];
  protected override sendAcknowledgement(processId: number, chars: number, window = 0): Promise<unknown> {
    this.acknowledged.push(window > 0 ? [processId, chars, window] : [processId, chars]);
    return Promise.resolve(null);
  }
  override destroy(paneId: string): Promise<unknown> {
    this.killed.push(paneId);
    return Promise.resolve(null);
  }
  output$(p: TerminalOutput) {
    this.output.deliver(p);
  }
  status$(p: TerminalStatus) {
    this.statuses.deliver(p);
    if (p.status !== "running") this.exits.deliver(p);
  }
}

function codexAgent(over: Partial<Agent> = {}): Agent {
  return {
    id: "agent-1", projectId: "p", name: "Builder 1", role: "Builder", cliType: "codex", command: "codex", commandTemplate: "",
    systemPrompt: "", maxInstances: 1, autoApprove: false, enabled: true, status: "running", assignedTerminalPane: "pane-1", ...over,
  };
}

describe("output pipeline and status events", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup() {
    const store = createWorkspaceStore();
    store.setState({
      agents: [codexAgent()],
      panes: [{ id: "pane-1", workspaceId: "main", tabId: "main-build", title: "Builder 1", cwd: "/w", shell: "", status: "idle", agentId: "agent-1" }],
    });
    const client = new RecordingClient();
    const stop = startOutputPipeline(store, client);
    return { store, client, stop };
  }

  it("output of an unknown pane ends that process at once and is not stored", () => {
    const { store, client, stop } = setup();
    client.output$({ paneId: "ghost", data: "hi", processId: 9 });
    expect(client.killed).toEqual(["ghost"]);
    vi.advanceTimersByTime(1000);
    expect(store.getState().terminalOutput.ghost).toBeUndefined();
    stop();
  });

  it("while the workspace is still loading, output of a pane the store does not know yet leaves its process alone", () => {
    const store = createWorkspaceStore();
    const client = new RecordingClient();
    let loaded = false;
    const stop = startOutputPipeline(store, client, { isLoaded: () => loaded });
    client.output$({ paneId: "restored", data: "hi", processId: 3 });
    expect(client.killed).toEqual([]);
    loaded = true;
    client.output$({ paneId: "restored", data: "hi", processId: 3 });
    expect(client.killed).toEqual(["restored"]);
    stop();
  });

  it("output that came as bytes is stored as its text, and a flood of it kept to what the store keeps", () => {
    const { store, client, stop } = setup();
    const encoder = new TextEncoder();
    const asBytes = (text: string): TerminalOutput => {
      const bytes = encoder.encode(text);
      return { paneId: "pane-1", processId: 1, bytes, get data(): string { throw new Error("decoded per event"); } };
    };
    client.output$(asBytes("é漢😀 "));
    client.output$(asBytes("and on"));
    vi.advanceTimersByTime(1000);
    expect(store.getState().terminalOutput["pane-1"]?.join("")).toBe("é漢😀 and on");
    const chunk = "y".repeat(64 * 1024);
    for (let i = 0; i < 100; i++) client.output$(asBytes(chunk));
    vi.advanceTimersByTime(1000);
    const stored = store.getState().terminalOutput["pane-1"]?.join("") ?? "";
    expect(stored.length).toBeLessThanOrEqual(MAX_OUTPUT_CHARS);
    expect(stored.endsWith(chunk)).toBe(true);
    stop();
  });

  it("a flooding pane's output waiting for the store is kept to what the store keeps", () => {
    const { store, client, stop } = setup();
    const chunk = "y".repeat(64 * 1024);
    for (let i = 0; i < 100; i++) client.output$({ paneId: "pane-1", data: chunk, processId: 1 });
    vi.advanceTimersByTime(1000);
    const stored = store.getState().terminalOutput["pane-1"].join("");
    expect(stored.length).toBe(MAX_OUTPUT_CHARS);
    stop();
  });

  it("stores output once a second per pane, joined", () => {
    const { store, client, stop } = setup();
    client.output$({ paneId: "pane-1", data: "a", processId: 1 });
    client.output$({ paneId: "pane-1", data: "b", processId: 1 });
    vi.advanceTimersByTime(999);
    expect(store.getState().terminalOutput["pane-1"]).toBeUndefined();
    vi.advanceTimersByTime(1);
    expect(store.getState().terminalOutput["pane-1"]).toEqual(["ab"]);
    stop();
  });

  it("a failed status writes the exit line and marks pane and agent; a stale one changes nothing", () => {
    const { store, client, stop } = setup();
    client.status$({ paneId: "pane-1", processId: 3, status: "running" });
    expect(store.getState().panes[0]).toMatchObject({ status: "running", processId: 3 });
    const before = store.getState();
    client.status$({ paneId: "pane-1", processId: 2, status: "exited", message: null });
    expect(store.getState()).toBe(before);
    client.status$({ paneId: "pane-1", processId: 3, status: "failed", message: "boom" });
    const s = store.getState();
    expect(s.panes[0].status).toBe("failed");
    expect("processId" in s.panes[0]).toBe(false);
    expect(s.agents[0]).toMatchObject({ status: "failed", errorState: "boom" });
    expect(s.terminalOutput["pane-1"]).toEqual(["\r\n[terminal failed: boom]\r\n"]);
    stop();
  });

  it.each([
    ["exited", null, "\r\n[terminal exited]\r\n"],
    ["failed", "boom", "\r\n[terminal failed: boom]\r\n"],
    ["failed", "", "\r\n[terminal failed]\r\n"],
  ])("exit line for %s / %s", (status, message, line) => expect(exitLine(status, message)).toBe(line));

  it("an exit frees the agent; a failure without a message says so", () => {
    const { store, client, stop } = setup();
    client.status$({ paneId: "pane-1", processId: 1, status: "exited", message: null });
    expect(store.getState().agents[0].status).toBe("idle");
    expect("assignedTerminalPane" in store.getState().agents[0]).toBe(false);
    store.getState().assignPane("pane-1", { status: "running", processId: 2 });
    client.status$({ paneId: "pane-1", processId: 2, status: "failed" });
    expect(store.getState().agents[0].errorState).toBe("Terminal process failed");
    stop();
  });

  const ID_A = "11111111-2222-3333-4444-555555555555";
  const ID_B = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

  it("captures a session id split across payloads and colour codes", () => {
    const { store, client, stop } = setup();
    client.output$({ paneId: "pane-1", data: "\x1b[1msession id:\x1b[0m 11111111-2222-", processId: 1 });
    client.output$({ paneId: "pane-1", data: "3333-4444-555555555555\r\n", processId: 1 });
    expect(store.getState().agents[0].sessionId).toBe(ID_A);
    stop();
  });

  it("a new process in the pane starts a new tail: the old id cannot be captured again", () => {
    const { store, client, stop } = setup();
    client.output$({ paneId: "pane-1", data: `session id: ${ID_A}\r\n`, processId: 1 });
    expect(store.getState().agents[0].sessionId).toBe(ID_A);
    client.status$({ paneId: "pane-1", processId: 1, status: "exited" });
    // The user resumes another session by hand; the earliest id in the tail would win otherwise.
    store.getState().updateAgent("agent-1", { sessionId: undefined });
    client.status$({ paneId: "pane-1", processId: 2, status: "running" });
    client.output$({ paneId: "pane-1", data: `session id: ${ID_B}\r\n`, processId: 2 });
    expect(store.getState().agents[0].sessionId).toBe(ID_B);
    stop();
  });

  it("another agent in the pane does not inherit the previous agent's output", () => {
    const { store, client, stop } = setup();
    store.setState({ agents: [...store.getState().agents, codexAgent({ id: "agent-2", name: "Other", status: "idle", assignedTerminalPane: undefined })] });
    client.output$({ paneId: "pane-1", data: `session id: ${ID_A}\r\n`, processId: 1 });
    store.getState().assignPane("pane-1", { agentId: "agent-2" });
    client.output$({ paneId: "pane-1", data: "no id here\r\n", processId: 1 });
    expect(store.getState().agents.find((a) => a.id === "agent-2")?.sessionId).toBeUndefined();
    stop();
  });

  it("the tail keeps only the last 16384 characters", () => {
    const { store, client, stop } = setup();
    client.output$({ paneId: "pane-1", data: `session id: ${ID_A}`, processId: 1 });
    store.getState().updateAgent("agent-1", { sessionId: undefined });
    client.output$({ paneId: "pane-1", data: "x".repeat(SESSION_TAIL_CHARS), processId: 1 });
    expect(store.getState().agents[0].sessionId).toBeUndefined();
    stop();
  });
});

describe("terminal client subscribers", () => {
  it("a subscriber that throws does not stop the others, and a pane's set goes with its last subscriber", () => {
    const client = new TerminalClient();
    const seen: string[] = [];
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const offA = client.onDataForSession("p1", () => {
      throw new Error("bad");
    });
    const offB = client.onDataForSession("p1", (p) => seen.push(`b:${p.data}`));
    const offAll = client.onData((p) => seen.push(`all:${p.paneId}`));
    client.output.deliver({ paneId: "p1", data: "x" });
    client.output.deliver({ paneId: "p2", data: "y" });
    expect(seen).toEqual(["all:p1", "b:x", "all:p2"]);
    offA();
    offB();
    expect(client.output.paneCount()).toBe(0);
    offAll();
    spy.mockRestore();
  });
});

describe("output acknowledgement", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["no widget shows the pane: acknowledged as it arrives", false, [[4, 5], [5, 2]]],
    ["a mounted widget acknowledges it itself", true, []],
  ] as const)("%s", async (_, mounted, expected) => {
    const client = new RecordingClient();
    const release = mounted ? client.claimOutput("p") : () => {};
    client.receive({ paneId: "p", data: "abc", processId: 4 });
    client.receive({ paneId: "p", data: "de", processId: 4 });
    client.receive({ paneId: "p", data: "😀", processId: 5 });
    await vi.runAllTimersAsync();
    // One call per process for everything of one task.
    expect(client.acknowledged).toEqual(expected);
    release();
    client.receive({ paneId: "p", data: "after", processId: 4 });
    await vi.runAllTimersAsync();
    expect(client.acknowledged.at(-1)).toEqual([4, 5]);
  });

  it("output that came as bytes is acknowledged in bytes, the unit the native side counted it in", async () => {
    const client = new RecordingClient();
    const bytes = new TextEncoder().encode("é漢😀");
    client.receive({ paneId: "p", processId: 4, bytes, get data() { return new TextDecoder().decode(bytes); } });
    await vi.runAllTimersAsync();
    expect(client.acknowledged).toEqual([[4, 9]]);
  });

  it("a widget's acknowledgements of one task go as one call per process, with the newest window it asked for", async () => {
    const client = new RecordingClient();
    client.acknowledge(4, 100, 300000);
    client.acknowledge(4, 50);
    client.acknowledge(4, 25, 200000);
    client.acknowledge(5, 10);
    await vi.runAllTimersAsync();
    expect(client.acknowledged).toEqual([[4, 175, 200000], [5, 10]]);
  });
});

describe("pane input order", () => {
  it("one write per pane in flight; keys typed meanwhile follow together, in order", async () => {
    const sent: { paneId: string; input: string; done: () => void }[] = [];
    class SlowClient extends TerminalClient {
      protected override sendInput(paneId: string, input: string): Promise<unknown> {
        return new Promise((resolve) => sent.push({ paneId, input, done: () => resolve(null) }));
      }
    }
    const client = new SlowClient();
    const results = ["e", "c", "h", "o"].map((k) => client.write("p1", k));
    const other = client.write("p2", "x");
    expect(sent.map((s) => [s.paneId, s.input])).toEqual([["p1", "e"], ["p2", "x"]]);
    sent[0].done();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent.map((s) => s.input)).toEqual(["e", "x", "cho"]);
    sent[2].done();
    sent[1].done();
    await Promise.all([...results, other]);
    expect(sent).toHaveLength(3);
  });

  it("a failed write rejects its own callers and the queue goes on", async () => {
    let calls = 0;
    class FlakyClient extends TerminalClient {
      protected override sendInput(): Promise<unknown> {
        calls += 1;
        return calls === 1 ? Promise.reject(new Error("No process for pane")) : Promise.resolve(null);
      }
    }
    const client = new FlakyClient();
    const first = client.write("p", "a");
    const second = client.write("p", "b");
    await expect(first).rejects.toThrow("No process for pane");
    await expect(second).resolves.toBeNull();
  });
});
