// What a drop on a terminal pane carries, and the text it types.
import { promptLine, quoteFor, type ShellKind } from "../agents";

export const SKILL_MIME = "application/x-tandrel-skill";
/** Carries this page's drag token on the skills panel's own drags. */
export const DRAG_TOKEN_MIME = "application/x-tandrel-drag-token";
export const FILE_PATH_MIME = "application/x-tandrel-file-path";
export const TASK_ID_MIME = "text/task-id";

export interface SkillDrop {
  name: string;
  description: string;
  path: string;
  relativePath: string;
  scope: string;
}

/** A skill payload is valid with a non-empty name and relative path. */
export function parseSkillPayload(text: string): SkillDrop | undefined {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (typeof value !== "object" || value === null) return undefined;
  const v = value as Record<string, unknown>;
  const str = (x: unknown) => (typeof x === "string" ? x : "");
  if (!str(v.name) || !str(v.relativePath)) return undefined;
  return {
    name: str(v.name),
    description: str(v.description),
    path: str(v.path),
    relativePath: str(v.relativePath),
    scope: typeof v.scope === "string" ? v.scope : "workspace",
  };
}

let token: string | undefined;

/**
 * A secret of this page's run that the skills panel puts on its drags. A skill drop types a
 * prompt and Enter, so it is taken only from the panel: a page in the browser panel or another
 * program can set the skill type, never this token.
 */
export function dragToken(): string {
  token ??= crypto.randomUUID();
  return token;
}

/** Whether a drop carries this page's drag token. */
export function isOwnDrag(data: Pick<DataTransfer, "getData">): boolean {
  return data.getData(DRAG_TOKEN_MIME) === dragToken();
}

/**
 * Dropped text made one line without control characters, as prompts are: the line discipline
 * and the shell's line editor act on those first (^C, Enter, ^U), quotes or not.
 */
export function droppedText(text: string): string {
  return promptLine(text);
}

/**
 * What a skill drop types: the prompt, with Enter only where an agent runs in the pane to take
 * it as a prompt; into a plain shell it is typed for the user to read, never run.
 */
export function skillDropText(prompt: string, target: { agentRunning: boolean; codex: boolean }, preamble: string): string {
  const line = droppedText(prompt);
  if (!target.agentRunning) return line;
  return `${target.codex ? `${preamble}\n\n` : ""}${line}\r`;
}

/** Characters that a shell would read as its own (blanks, quotes, globs, expansions, …). */
const PLAIN_PATH = /^[A-Za-z0-9_\-.,/:@%+=]+$/;

/** A dropped path as desktop terminals type it: quoted when the shell would interpret any of
 *  its characters, left alone otherwise; never with a line end. */
export function droppedPathText(path: string, shell: ShellKind): string {
  const text = droppedText(path);
  return PLAIN_PATH.test(text) ? text : quoteFor(shell, text);
}
