// Output on its way into a terminal widget: written in slices, one slice in the widget at a
// time, so one large burst never blocks the page and slices land in order.

/** 64 Ki characters per write keeps a frame's worth of parsing small enough not to stall input. */
export const WRITE_SLICE_CHARS = 64 * 1024;

export interface WriteSink {
  write(data: string, done: () => void): void;
  isAtBottom(): boolean;
  scrollToBottom(): void;
}

export class WriteQueue {
  private chunks: string[] = [];
  private head = 0;
  private writing = false;
  private disposed = false;

  constructor(
    private readonly sink: WriteSink,
    private readonly onError: (error: unknown) => void,
  ) {}

  push(text: string): void {
    if (this.disposed || text.length === 0) return;
    this.chunks.push(text);
    if (this.writing) return;
    this.writing = true;
    queueMicrotask(() => this.next());
  }

  /** Characters waiting for the widget (the benchmark watches it). */
  pendingLength(): number {
    let n = 0;
    for (let i = this.head; i < this.chunks.length; i++) n += this.chunks[i].length;
    return n;
  }

  dispose(): void {
    this.disposed = true;
    this.chunks = [];
    this.head = 0;
  }

  private take(): string {
    let slice = "";
    while (this.head < this.chunks.length && slice.length < WRITE_SLICE_CHARS) {
      const chunk = this.chunks[this.head];
      const room = WRITE_SLICE_CHARS - slice.length;
      if (chunk.length <= room) {
        slice += chunk;
        this.head += 1;
      } else {
        slice += chunk.slice(0, room);
        this.chunks[this.head] = chunk.slice(room);
      }
    }
    if (this.head > 1024) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
    return slice;
  }

  private next(): void {
    if (this.disposed) return;
    const slice = this.take();
    if (slice.length === 0) {
      this.writing = false;
      return;
    }
    const atBottom = this.sink.isAtBottom();
    try {
      this.sink.write(slice, () => {
        if (this.disposed) return;
        if (atBottom) this.sink.scrollToBottom();
        this.next();
      });
    } catch (error) {
      this.writing = false;
      this.chunks = [];
      this.head = 0;
      this.onError(error);
    }
  }
}
