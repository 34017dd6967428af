// What a drop on a terminal pane carries, and the text it types.
import { quoteFor, type ShellKind } from "../agents";

export const SKILL_MIME = "application/x-tandrel-skill";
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

/** Characters that a shell would read as its own (blanks, quotes, globs, expansions, …). */
const PLAIN_PATH = /^[A-Za-z0-9_\-.,/:@%+=]+$/;

/** A dropped path as desktop terminals type it: quoted when the shell would interpret any of
 *  its characters, left alone otherwise; never with a line end. */
export function droppedPathText(path: string, shell: ShellKind): string {
  return PLAIN_PATH.test(path) ? path : quoteFor(shell, path);
}
