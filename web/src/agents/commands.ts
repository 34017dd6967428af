// The command lines a pane types to start an agent, or to run it once on a prompt.
import type { Agent, ProviderAccount } from "../store/types";
import { accountEnvNames } from "./accounts";
import {
  CLAUDE_APPROVAL_FLAG,
  CLAUDE_MCP_OPTION,
  CODEX_APPROVAL_FLAG,
  codexMcpFlags,
  interactiveTemplate,
  isWindowsUserAgent,
} from "./catalog";
import { quoteFor, quotePrompt, type ShellKind } from "./quoting";
import { isSessionId } from "./session";

/** What the native side prepared for an account's environment (`prepare_account_env`). */
export interface AccountEnvLaunch {
  /** The program that reads the file, deletes it, sets the variables and runs the tool. */
  launcher: string;
  /** The private file holding the variables. */
  file: string;
}

export interface LineOptions {
  /** The kind of shell that reads the line; "unknown" when it is not known for sure. */
  shell?: ShellKind;
  /** Set when the chosen account has variables to apply. */
  accountEnv?: AccountEnvLaunch;
  windows?: boolean;
}

type AgentLine = Pick<Agent, "cliType" | "command" | "autoApprove"> & Partial<Pick<Agent, "commandTemplate" | "sessionId">>;

export function executableOf(agent: Pick<Agent, "cliType" | "command">): string {
  return agent.command && agent.command.trim() !== "" ? agent.command : agent.cliType;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Inserts `insert` after the first word `word` that is followed by a blank or ends the line. */
function insertAfterWord(line: string, word: string, insert: string): string {
  const match = new RegExp(`(^|\\s)${escapeRegExp(word)}(?=\\s|$)`).exec(line);
  if (!match) return line;
  const at = match.index + match[0].length;
  return `${line.slice(0, at)} ${insert}${line.slice(at)}`;
}

function hasWord(line: string, word: string): boolean {
  return new RegExp(`(^|\\s)${escapeRegExp(word)}(?=\\s|$)`).test(line);
}

function removeWord(line: string, word: string): string {
  return line.replace(new RegExp(`(^|\\s)${escapeRegExp(word)}(?=\\s|$)`, "g"), "");
}

/** Makes sure a Codex or Claude line connects to the project's MCP server. */
export function ensureMcp(cliType: string, line: string, windows: boolean = isWindowsUserAgent()): string {
  if (cliType === "codex") {
    if (line.includes("mcp_servers.tandrel")) return line;
    return insertAfterWord(line, "codex", codexMcpFlags(windows));
  }
  if (cliType === "claude") {
    // The option takes any number of files: in its separate form (stored templates have it)
    // the words after its file, the prompt among them, would be read as files too.
    const attached = line.replace(/(^|\s)--mcp-config\s+(?=[^\s-])/g, "$1--mcp-config=");
    if (/(^|\s)--mcp-config(?==|\s|$)/.test(attached)) return attached;
    return insertAfterWord(attached, "claude", CLAUDE_MCP_OPTION);
  }
  return line;
}

const PROMPT_SLOT = "{{prompt}}";
/** Gemini CLI's prompt options, by the short and long names a template may use. */
const GEMINI_PROMPT_OPTIONS: Record<string, string> = {
  "-i": "--prompt-interactive",
  "--prompt-interactive": "--prompt-interactive",
  "-p": "--prompt",
  "--prompt": "--prompt",
};

/**
 * Puts the quoted prompt into a settled template in a form the tool reads as its prompt
 * whatever the prompt starts with (one starting with "-" would otherwise be taken as an
 * option, `--version` or an approval bypass): after `--` for Claude Code and Codex, attached
 * to its option for Gemini CLI, which drops a prompt that follows `--`. Other tools get the
 * prompt where their template puts it. A template without a slot gets one at its end.
 */
export function placePrompt(cliType: string, template: string, quoted: string): string {
  const slotted = template.includes(PROMPT_SLOT) ? template : `${template} ${PROMPT_SLOT}`;
  let line = slotted;
  if (cliType === "claude" || cliType === "codex") {
    // A template that ends the options itself keeps one `--`: a second would be the prompt.
    line = slotted.replace(/(^|\s)--\s+(?=\{\{prompt\}\})/g, "$1").split(PROMPT_SLOT).join(`-- ${PROMPT_SLOT}`);
  } else if (cliType === "gemini") {
    line = slotted
      .replace(/(^|\s)(-i|--prompt-interactive|-p|--prompt)(?:\s+|=)(?=\{\{prompt\}\})/g, (_m, lead: string, option: string) => `${lead}${GEMINI_PROMPT_OPTIONS[option]}=`)
      .replace(/(^|\s)(?=\{\{prompt\}\})/g, "$1--prompt-interactive=");
  }
  return line.split(PROMPT_SLOT).join(quoted);
}

/**
 * The approval bypass follows the agent's auto-approve setting: present only when it is on
 * (added after the tool's word when missing), removed otherwise, so the tool asks in its pane.
 */
export function applyApproval(agent: Pick<Agent, "cliType" | "autoApprove">, line: string): string {
  const flag = agent.cliType === "codex" ? CODEX_APPROVAL_FLAG : agent.cliType === "claude" ? CLAUDE_APPROVAL_FLAG : undefined;
  if (!flag) return line;
  if (!agent.autoApprove) return removeWord(line, flag);
  if (hasWord(line, flag)) return line;
  return insertAfterWord(line, agent.cliType, flag);
}

/**
 * Puts the account's variables on the launched tool only: the line starts the tool through our
 * launcher, which takes them from a private file (and deletes it). Only the two paths appear in
 * the line, never a value.
 */
export function applyAccountEnv(
  line: string,
  account: ProviderAccount | undefined,
  options: LineOptions,
): string {
  if (accountEnvNames(account).length === 0) return line;
  if (!options.accountEnv) throw new Error("The provider account's environment was not prepared for this launch");
  const kind = options.shell ?? "unknown";
  return `${quoteFor(kind, options.accountEnv.launcher)} ${quoteFor(kind, options.accountEnv.file)} ${line}`;
}

/** The line a pane runs to start the agent: its interactive template, or its resume form. */
export function interactiveCommand(
  agent: AgentLine,
  account: ProviderAccount | undefined,
  options: LineOptions = {},
): string {
  const windows = options.windows ?? isWindowsUserAgent();
  const kind = options.shell ?? "unknown";
  const executable = executableOf(agent);
  const sessionId = isSessionId(agent.sessionId) ? agent.sessionId : undefined;
  let line: string;
  if (agent.cliType === "codex" && sessionId) {
    const approval = agent.autoApprove ? ` ${CODEX_APPROVAL_FLAG}` : "";
    line = `${executable} ${codexMcpFlags(windows)}${approval} resume ${quoteFor(kind, sessionId)}`;
  } else if (agent.cliType === "claude" && sessionId) {
    const approval = agent.autoApprove ? ` ${CLAUDE_APPROVAL_FLAG}` : "";
    line = `${executable} --resume ${quoteFor(kind, sessionId)}${approval} ${CLAUDE_MCP_OPTION}`;
  } else if (agent.cliType === "codex") {
    line = `codex ${codexMcpFlags(windows)}${agent.autoApprove ? ` ${CODEX_APPROVAL_FLAG}` : ""}`;
  } else if (agent.cliType === "claude") {
    line = `claude${agent.autoApprove ? ` ${CLAUDE_APPROVAL_FLAG}` : ""} ${CLAUDE_MCP_OPTION}`;
  } else {
    const template = interactiveTemplate(agent.cliType, windows);
    if (template === undefined) throw new Error(`No command template for CLI type ${String(agent.cliType)}`);
    line = template.split("{{command}}").join(executable);
  }
  return applyAccountEnv(ensureMcp(agent.cliType, line, windows), account, options);
}

/** The line that runs the agent once on a prompt (the coordinator's director). */
export function oneShotCommand(
  agent: AgentLine,
  prompt: string,
  account: ProviderAccount | undefined,
  options: LineOptions = {},
): string {
  const windows = options.windows ?? isWindowsUserAgent();
  const quoted = quotePrompt(prompt, options.shell ?? "unknown");
  let line: string;
  if (agent.cliType === "codex") {
    const approval = agent.autoApprove ? ` ${CODEX_APPROVAL_FLAG}` : "";
    line = `codex exec ${codexMcpFlags(windows)}${approval} -- ${quoted}`;
  } else {
    const template = (agent.commandTemplate ?? "").split("{{command}}").join(executableOf(agent));
    // The flags are settled on the template before the prompt goes in, so that words inside
    // the prompt ("claude", a flag's name) never decide or receive them.
    const settled = ensureMcp(agent.cliType, applyApproval(agent, template), windows);
    line = placePrompt(agent.cliType, settled, quoted);
  }
  return applyAccountEnv(line, account, options);
}
