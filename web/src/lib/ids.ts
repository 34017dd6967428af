// Identifiers and timestamps written by the front end.

/** A random UUID v4. The app's own scheme is not always a secure context, so
 *  `crypto.randomUUID` may be missing; `getRandomValues` is always there. */
export function newId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** UTC, extended ISO 8601 with milliseconds and the letter Z. */
export function nowIso(): string {
  return new Date().toISOString();
}
