// Output on its way into a terminal widget: written in slices so one large burst never blocks
// the page, and several writes in the widget at once so it never waits for the page between
// two of its frames. Each pushed text is reported consumed as it is handed to the widget, part by
// part when it goes in slices (the page acknowledges output by that): what waits here is bounded
// by the native side, and what the widget holds beyond it by WRITE_CHARS_IN_FLIGHT. Part by
// part, so a large text (output gathered while the page was behind) does not hold back the
// acknowledgement of what of it is in the widget already.
//
// Why on hand-over and not once parsed: a stopped pane goes on only when little is left
// unacknowledged, and the acknowledgement's way to the native side and the next output's way
// back both wait for the page's busy main thread (some 20-50 ms under a flood in WebKitGTK).
// Acknowledged once parsed, the widget ran dry during that trip for a third to half of a flood;
// the writes in flight keep it busy meanwhile.
//
// The queue also measures how fast its widget parses, and says how much that is in
// WINDOW_MS (`window`): the page asks the native side to let the pane have that much
// unacknowledged. A fast widget then has enough on its way never to run dry during that trip,
// while a slow one (`yes`, whose short lines it parses at a tenth of that speed) is given no
// more than before: what Ctrl+C must still wait for on screen lasts about as long at any speed.
//
// A pushed text is a string or its UTF-8 bytes (the desktop app's output: the widget parses
// bytes as they are). Lengths are in the text's own unit, UTF-16 code units of a string or
// bytes, as the native side counts them; a slice holds one kind only. A slice of bytes may end
// inside a character: the widget's decoder carries it over to the next write.

/** 64 Ki characters per write keeps a frame's worth of parsing small enough not to stall input. */
export const WRITE_SLICE_CHARS = 64 * 1024;
/** A text up to this long goes into the widget in one write: pane output comes in batches of a
 *  little more than one slice, and cutting each would copy every slice after it once more. */
export const WHOLE_WRITE_CHARS = 2 * WRITE_SLICE_CHARS;
/** Characters handed to the widget and not yet parsed, at most (one more write may start below
 *  it). Four slices keep it busy through a frame and through part of an acknowledgement's round
 *  trip, and add little to what Ctrl+C must wait for: this is parsed before the screen stops. */
export const WRITE_CHARS_IN_FLIGHT = 4 * WRITE_SLICE_CHARS;
/** The pane may have as much unacknowledged as its widget parses in this long. */
export const WINDOW_MS = 100;
/** Writes shorter than this say little of the widget's speed (an echo, a prompt): not measured. */
export const SPEED_SAMPLE_MIN_CHARS = 16 * 1024;
/** Weight of the newest write in the measured speed. */
const SPEED_WEIGHT = 0.25;
/** A text this short coming to a queue with nothing waiting is an echo or a prompt: someone is
 *  typing in that pane. */
export const ECHO_MAX_CHARS = 1024;
/** For this long after an echo, the other panes' widgets parse in small turns. */
export const ECHO_FIRST_MS = 1000;
/** What a widget may hold unparsed while another pane is being typed in: a few milliseconds of
 *  parsing, so the page's next task (the key, its echo) never waits long behind a flood. */
export const TURN_CHARS = 16 * 1024;

/** A short text for a pane not typed in goes to its widget at the next tick of this shared
 *  clock: panes of programs redrawing a line many times a second (agents' spinners) then draw
 *  together, in one frame of the page a tick, at most ten times a second each, instead of each
 *  in frames of its own. The pane typed in last is never held; a flood is not held either (only
 *  a short text that finds its queue idle). */
export const PACE_MS = 100;

/** The page's panes taking turns: while one pane is typed in (its echoes arrive), the others'
 *  widgets are handed output in small writes, each in a task of its own, so a flooding pane's
 *  parsing leaves the page's main thread free between them for the keystroke and its echo.
 *  Only a pane typed in a moment ago has echoes: a program's own short redraws (an agent's
 *  spinner, shown or hidden, twenty times a second) would otherwise keep every other pane's
 *  output in small turns for good. */
export class OutputTurns {
  private typedIn: object | undefined;
  private typedAt = -Infinity;
  private keysTo: object | undefined;
  private keysAt = -Infinity;
  private hidden = new WeakSet<object>();
  private ticking: (() => void)[] = [];
  private tickTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly now: () => number = () => performance.now()) {}

  /** Input was typed into `queue`'s pane. */
  typed(queue: object): void {
    this.keysTo = queue;
    this.keysAt = this.now();
  }

  /** `queue` got a short text with nothing waiting: an echo when its pane was just typed in. */
  echoed(queue: object): void {
    if (this.keysTo !== queue || this.now() - this.keysAt >= ECHO_FIRST_MS) return;
    this.typedIn = queue;
    this.typedAt = this.now();
  }

  /** `queue`'s widget is out of sight (or back): a hidden pane's output is parsed in small
   *  writes, each in a task of its own, so the panes on screen are never kept waiting behind
   *  the parsing of panes nobody sees. */
  setHidden(queue: object, hidden: boolean): void {
    if (hidden) this.hidden.add(queue);
    else this.hidden.delete(queue);
  }

  /** Whether a short text for `queue`, idle, waits for the next tick (PACE_MS). */
  paces(queue: object): boolean {
    return this.keysTo !== queue;
  }

  /** Runs `pump` at the next tick, with the other queues waiting for it. */
  atNextTick(pump: () => void): void {
    this.ticking.push(pump);
    if (this.tickTimer !== undefined) return;
    const now = this.now();
    this.tickTimer = setTimeout(() => {
      this.tickTimer = undefined;
      for (const go of this.ticking.splice(0)) go();
    }, PACE_MS - (now % PACE_MS));
  }

  /** Whether `queue` should leave the page to the pane being typed in, or to the panes shown. */
  yields(queue: object): boolean {
    if (this.hidden.has(queue)) return true;
    return this.typedIn !== undefined && this.typedIn !== queue && this.now() - this.typedAt < ECHO_FIRST_MS;
  }
}

/** Runs `fn` in a task of its own, soon (a message to itself: no timer clamping). */
function nextTask(fn: () => void): void {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    fn();
  };
  channel.port2.postMessage(null);
}

export type WriteText = string | Uint8Array;

export interface WriteSink {
  write(data: WriteText, done: () => void): void;
  isAtBottom(): boolean;
  scrollToBottom(): void;
}

/** Told how many more characters of a pushed text are in the widget (or dropped with it); the
 *  counts of one text add up to its length. */
export type Consumed = (chars: number) => void;

interface Chunk {
  text: WriteText;
  consumed?: Consumed;
}

/** `parts` as one text of their kind: a lone part as it is, bytes copied into one array. */
function joinParts(parts: WriteText[], size: number): WriteText {
  if (parts.length === 1) return parts[0];
  if (typeof parts[0] === "string") return (parts as string[]).join("");
  const all = new Uint8Array(size);
  let at = 0;
  for (const part of parts as Uint8Array[]) {
    all.set(part, at);
    at += part.length;
  }
  return all;
}

/** A part of a text handed over: whom to tell, and how many characters. */
type Handed = [Consumed, number];

export class WriteQueue {
  private chunks: Chunk[] = [];
  private head = 0;
  /** Characters in the widget not yet parsed. */
  private inFlight = 0;
  private scheduled = false;
  private disposed = false;
  /** The widget's measured parsing time per character (0: not measured yet), and when it last
   *  finished a write. */
  private msPerChar = 0;
  private lastParsedAt = -Infinity;

  /** A pump waits for its own task (this queue leaves the page to another pane). */
  private turnWaiting = false;

  constructor(
    private readonly sink: WriteSink,
    private readonly onError: (error: unknown) => void,
    private readonly now: () => number = () => performance.now(),
    private readonly turns?: OutputTurns,
  ) {}

  /** Characters the widget parses in WINDOW_MS at its measured speed; 0 until it is measured. */
  window(): number {
    return this.msPerChar > 0 ? Math.floor(WINDOW_MS / this.msPerChar) : 0;
  }

  push(text: WriteText, consumed?: Consumed): void {
    if (this.disposed || text.length === 0) {
      consumed?.(text.length);
      return;
    }
    const short = text.length <= ECHO_MAX_CHARS && this.inFlight === 0 && this.head === this.chunks.length;
    if (this.turns && short) this.turns.echoed(this);
    this.chunks.push({ text, consumed });
    if (this.scheduled || this.turnWaiting || this.inFlight >= WRITE_CHARS_IN_FLIGHT) return;
    this.scheduled = true;
    const go = () => {
      this.scheduled = false;
      this.pump();
    };
    if (this.turns && short && this.turns.paces(this)) this.turns.atNextTick(go);
    else queueMicrotask(go);
  }

  /** The pane's widget went out of sight or came back (OutputTurns.setHidden). */
  setHidden(hidden: boolean): void {
    this.turns?.setHidden(this, hidden);
    if (!hidden && !this.scheduled && !this.turnWaiting) this.pump();
  }

  /** The pane was typed in: its next short outputs are echoes the others make way for. */
  typed(): void {
    this.turns?.typed(this);
  }

  /** Characters waiting for the widget (the benchmark watches it). */
  pendingLength(): number {
    let n = 0;
    for (let i = this.head; i < this.chunks.length; i++) n += this.chunks[i].text.length;
    return n;
  }

  /** Drops what waits; what it held counts as consumed, so nothing waits for it any more. */
  dispose(): void {
    this.disposed = true;
    this.dropAll();
  }

  /** `size` characters handed over at `handedAt` are parsed: the widget began on them once they
   *  were handed over and it had finished the write before. */
  private measure(size: number, handedAt: number): void {
    const parsedAt = this.now();
    const ms = parsedAt - Math.max(handedAt, this.lastParsedAt);
    this.lastParsedAt = parsedAt;
    if (size < SPEED_SAMPLE_MIN_CHARS || !(ms > 0)) return;
    const sample = ms / size;
    this.msPerChar = this.msPerChar === 0 ? sample : this.msPerChar + SPEED_WEIGHT * (sample - this.msPerChar);
  }

  private dropAll(): void {
    const dropped: Handed[] = [];
    for (let i = this.head; i < this.chunks.length; i++) {
      const { consumed, text } = this.chunks[i];
      if (consumed) dropped.push([consumed, text.length]);
    }
    this.chunks = [];
    this.head = 0;
    for (const [done, chars] of dropped) done(chars);
  }

  private take(most: number): { slice: WriteText; size: number; consumed: Handed[] } {
    const parts: WriteText[] = [];
    let size = 0;
    const consumed: Handed[] = [];
    while (this.head < this.chunks.length && size < most) {
      const chunk = this.chunks[this.head];
      if (parts.length > 0 && typeof parts[0] !== typeof chunk.text) break;
      const room = most - size;
      if (chunk.text.length <= room || (size === 0 && most === WRITE_SLICE_CHARS && chunk.text.length <= WHOLE_WRITE_CHARS)) {
        parts.push(chunk.text);
        size += chunk.text.length;
        if (chunk.consumed) consumed.push([chunk.consumed, chunk.text.length]);
        this.head += 1;
      } else {
        // A view of bytes, no copy; a string is cut as it must be.
        const text = chunk.text;
        parts.push(typeof text === "string" ? text.slice(0, room) : text.subarray(0, room));
        chunk.text = typeof text === "string" ? text.slice(room) : text.subarray(room);
        size += room;
        if (chunk.consumed) consumed.push([chunk.consumed, room]);
      }
    }
    if (this.head > 1024) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
    return { slice: size === 0 ? "" : joinParts(parts, size), size, consumed };
  }

  private pump(): void {
    while (!this.disposed) {
      const yields = this.turns?.yields(this) ?? false;
      if (this.inFlight >= (yields ? 1 : WRITE_CHARS_IN_FLIGHT)) return;
      const { slice, size, consumed } = this.take(yields ? TURN_CHARS : WRITE_SLICE_CHARS);
      if (size === 0) return;
      const atBottom = this.sink.isAtBottom();
      this.inFlight += size;
      const handedAt = this.now();
      try {
        this.sink.write(slice, () => {
          if (this.disposed) return;
          this.inFlight -= size;
          this.measure(size, handedAt);
          if (atBottom) this.sink.scrollToBottom();
          // Leaving the page to a pane being typed in: the next write in a task of its own,
          // not within the widget's own parsing task.
          if (this.turns?.yields(this)) {
            if (this.turnWaiting) return;
            this.turnWaiting = true;
            nextTask(() => {
              this.turnWaiting = false;
              this.pump();
            });
          } else this.pump();
        });
      } catch (error) {
        this.inFlight -= size;
        for (const [done, chars] of consumed) done(chars);
        this.dropAll();
        this.onError(error);
        return;
      }
      for (const [done, chars] of consumed) done(chars);
    }
  }
}
