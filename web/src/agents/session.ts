// Finding an agent's session id in its pane's recent output, so that the agent can be resumed.
import type { CliType } from "../store/types";

const UUID = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";
const UUID_ONLY = new RegExp(`^${UUID}$`);
const UUID_ANYWHERE = new RegExp(UUID);
// ESC and one character from "@" to "_" but "[", or a control sequence ESC [ params intermediates final.
const ESCAPES = /\x1b(?:\[[0-?]*[ -/]*[@-~]|[@-Z\\-_])/g;
const KEYWORD_ID = new RegExp(`(?:session|conversation|chat|thread)(?:\\s*id)?\\s*[:#]?\\s*(${UUID})`, "i");
const LINE_KEYWORD = /codex|claude|session|conversation|chat|thread/i;

/** Only a UUID-shaped text is ever used as a session id on a command line. */
export function isSessionId(value: unknown): value is string {
  return typeof value === "string" && UUID_ONLY.test(value);
}

export function stripTerminalEscapes(text: string): string {
  return text.replace(ESCAPES, "");
}

/** The session id in a pane's recent output: the earliest match wins. Only Codex and Claude print one. */
export function captureSessionId(cliType: CliType | string, text: string): string | undefined {
  if (cliType !== "codex" && cliType !== "claude") return undefined;
  const plain = stripTerminalEscapes(text);
  const direct = KEYWORD_ID.exec(plain);
  if (direct) return direct[1];
  for (const line of plain.split(/\r?\n/)) {
    if (!LINE_KEYWORD.test(line)) continue;
    const id = UUID_ANYWHERE.exec(line);
    if (id) return id[0];
  }
  return undefined;
}
