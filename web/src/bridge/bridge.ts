// The page's only door to the native side: the object the desktop shell (or the browser test
// harness) installs as `window.__TANDREL__` before any page script runs.

export interface TandrelBridge {
  windowLabel: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  window(op: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __TANDREL__?: TandrelBridge;
  }
}

export const DESKTOP_REQUIRED_MESSAGE =
  "Tandrel desktop runtime is required for this action. Start the desktop app with `make run` to use it.";

export const FRAMEWORK_UNAVAILABLE_MESSAGE =
  "The Tandrel desktop runtime is unavailable: start the desktop app with `make run`.";

export function bridge(): TandrelBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__TANDREL__;
}

/** The label of this page's window; "main" whenever it cannot be read. */
export function windowLabel(): string {
  try {
    const label = bridge()?.windowLabel;
    return typeof label === "string" && label.length > 0 ? label : "main";
  } catch {
    return "main";
  }
}

/** Error messages are plain strings from the native side; anything else is made one. */
export function errorMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error && typeof (error as { message: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** Subscribe to a native event. Outside the desktop runtime this throws, so callers that must
 *  register once (the terminal client) can try again on their next use. */
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const b = bridge();
  if (!b) throw new Error(DESKTOP_REQUIRED_MESSAGE);
  return b.listen(event, handler);
}

/** A window operation of the shell; outside the desktop runtime it does nothing. Errors are
 *  the caller's to ignore or show. */
export async function windowOp(op: string, args?: Record<string, unknown>): Promise<unknown> {
  const b = bridge();
  if (!b) return null;
  return b.window(op, args);
}
