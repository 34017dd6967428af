// Output on its way into a terminal widget: written in slices so one large burst never blocks
// the page, a few slices in the widget at once so it never waits for the next one between two
// of its frames, and each pushed text reported consumed once the widget has parsed all of it
// (the page acknowledges output by that, so what waits here is bounded by the native side).

/** 64 Ki characters per write keeps a frame's worth of parsing small enough not to stall input. */
export const WRITE_SLICE_CHARS = 64 * 1024;
/** Slices handed to the widget before the first of them is parsed. One alone leaves the widget
 *  idle while the page wakes up for the next (about 4 ms a slice in WebKitGTK); four keep it
 *  busy through a frame while holding at most 256 Ki characters beyond what it has parsed. */
export const WRITE_SLICES_IN_FLIGHT = 4;

export interface WriteSink {
  write(data: string, done: () => void): void;
  isAtBottom(): boolean;
  scrollToBottom(): void;
}

interface Chunk {
  text: string;
  /** Called once every character of the pushed text is in the widget (or dropped with it). */
  consumed?: () => void;
}

export class WriteQueue {
  private chunks: Chunk[] = [];
  private head = 0;
  /** The callbacks of each slice in the widget, oldest first. */
  private inFlight: (() => void)[][] = [];
  private scheduled = false;
  private disposed = false;

  constructor(
    private readonly sink: WriteSink,
    private readonly onError: (error: unknown) => void,
  ) {}

  push(text: string, consumed?: () => void): void {
    if (this.disposed) {
      consumed?.();
      return;
    }
    if (text.length === 0) {
      consumed?.();
      return;
    }
    this.chunks.push({ text, consumed });
    if (this.scheduled || this.inFlight.length >= WRITE_SLICES_IN_FLIGHT) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      this.pump();
    });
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

  private dropAll(): void {
    const callbacks = [...this.inFlight.flat()];
    for (let i = this.head; i < this.chunks.length; i++) {
      const done = this.chunks[i].consumed;
      if (done) callbacks.push(done);
    }
    this.chunks = [];
    this.head = 0;
    this.inFlight = [];
    for (const done of callbacks) done();
  }

  private take(): { slice: string; consumed: (() => void)[] } {
    let slice = "";
    const consumed: (() => void)[] = [];
    while (this.head < this.chunks.length && slice.length < WRITE_SLICE_CHARS) {
      const chunk = this.chunks[this.head];
      const room = WRITE_SLICE_CHARS - slice.length;
      if (chunk.text.length <= room) {
        slice += chunk.text;
        if (chunk.consumed) consumed.push(chunk.consumed);
        this.head += 1;
      } else {
        slice += chunk.text.slice(0, room);
        chunk.text = chunk.text.slice(room);
      }
    }
    if (this.head > 1024) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
    return { slice, consumed };
  }

  private pump(): void {
    while (!this.disposed && this.inFlight.length < WRITE_SLICES_IN_FLIGHT) {
      const { slice, consumed } = this.take();
      if (slice.length === 0) return;
      const atBottom = this.sink.isAtBottom();
      this.inFlight.push(consumed);
      try {
        this.sink.write(slice, () => {
          if (this.disposed) return;
          // The widget parses in order: this is the oldest slice.
          const done = this.inFlight.shift() ?? [];
          if (atBottom) this.sink.scrollToBottom();
          for (const callback of done) callback();
          this.pump();
        });
      } catch (error) {
        this.dropAll();
        this.onError(error);
        return;
      }
    }
  }
}
