// Quoting of prompts and session ids into a line typed into a pane's shell. The line is read by
// an interactive shell, so the quoted text must reach the tool as exactly one argument whatever
// it holds, and must not carry characters that the shell's line editor acts on.

/**
 * Which quoting rules the shell reading the line follows. "posix" covers sh, dash, bash, ksh and
 * zsh (single quotes with nothing special inside); "fish" has backslash escapes inside single
 * quotes; "unknown" gets a form that both kinds read the same way.
 */
export type ShellKind = "posix" | "fish" | "unknown";

const POSIX_SHELLS = new Set(["sh", "dash", "bash", "zsh", "ksh", "mksh", "ash", "busybox"]);

/** The shell kind of a shell path or name ("/usr/bin/fish", "bash", "zsh -l"). */
export function shellKindOf(shell: string | undefined | null): ShellKind {
  const program = (shell ?? "").trim().split(/\s+/)[0] ?? "";
  const base = program.split(/[\\/]/).pop()?.toLowerCase().replace(/\.exe$/, "") ?? "";
  if (base === "fish") return "fish";
  if (POSIX_SHELLS.has(base)) return "posix";
  return "unknown";
}

export interface ShellDescriptor {
  id: string;
  label: string;
  path: string;
  default: boolean;
}

/**
 * The kind of the shell that `run_command` starts, from the reply of `detect_shells`. That reply
 * marks the first entry as default when the SHELL variable matched none of them (common where
 * /bin is a link to /usr/bin), so a default that is the first entry is only trusted when its kind
 * agrees with every other possibility; otherwise the form both kinds read alike is used.
 */
export function defaultShellKind(shells: readonly ShellDescriptor[]): ShellKind {
  const index = shells.findIndex((s) => s.default);
  if (index < 0) return "unknown";
  const entry = shells[index]!;
  if (entry.id === "default") return shellKindOf(entry.path);
  if (index > 0) return shellKindOf(entry.id);
  // The first entry may have been marked only as a fallback: trust it only when no entry of
  // another kind exists on the machine.
  const kinds = new Set(shells.map((s) => shellKindOf(s.id)));
  return kinds.size === 1 ? shellKindOf(entry.id) : "unknown";
}

/**
 * Makes a prompt one line (carriage returns dropped, line feeds written as backslash and "n")
 * and removes every other control character: C0 controls, DEL and C1 controls would otherwise
 * reach the shell's line editor as keys (^U erases the line, ^O runs it, Tab completes, ESC
 * starts a key sequence), even inside quotes.
 */
export function promptLine(prompt: string): string {
  return prompt
    .replace(/\r/g, "")
    .replace(/\n/g, "\\n")
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, "");
}

/** POSIX single quotes: nothing inside is special; a quote is closed, escaped and reopened. */
export function quotePosix(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

/** fish single quotes: inside them only backslash and the quote are special, both escaped. */
export function quoteFish(text: string): string {
  return `'${text.replace(/[\\']/g, (c) => `\\${c}`)}'`;
}

/**
 * A form POSIX shells and fish read alike: runs of other characters in single quotes, each quote
 * as "'" and each backslash as "\\" in double quotes (both kinds agree on those two escapes).
 */
export function quotePortable(text: string): string {
  if (text === "") return "''";
  return text
    .split(/([\\'])/)
    .filter((part) => part !== "")
    .map((part) => (part === "'" ? `"'"` : part === "\\" ? `"\\\\"` : `'${part}'`))
    .join("");
}

export function quoteFor(kind: ShellKind, text: string): string {
  switch (kind) {
    case "posix":
      return quotePosix(text);
    case "fish":
      return quoteFish(text);
    case "unknown":
      return quotePortable(text);
  }
}

/** A prompt as one argument for the shell: made one line, controls removed, then quoted. */
export function quotePrompt(prompt: string, kind: ShellKind): string {
  return quoteFor(kind, promptLine(prompt));
}
