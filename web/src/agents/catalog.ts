// The fixed vocabularies of the agent roster: tool types, roles, roster presets, and the command
// fragments every agent line is built from.
import type { CliType } from "../store/types";

export interface CliTypeInfo {
  id: CliType;
  name: string;
  description: string;
}

/** In the order the roster builder offers them. */
export const CLI_TYPES: readonly CliTypeInfo[] = [
  { id: "claude", name: "Claude", description: "Anthropic Claude Code CLI" },
  { id: "codex", name: "Codex", description: "OpenAI Codex CLI" },
  { id: "gemini", name: "Gemini", description: "Google Gemini CLI" },
  { id: "opencode", name: "OpenCode", description: "OpenCode TUI agent" },
  { id: "aider", name: "Aider", description: "Aider pair-programming CLI" },
  { id: "custom", name: "Custom", description: "Provide your own command" },
];

/** The order the fleet screen lists the types in. */
export const FLEET_CLI_ORDER: readonly CliType[] = ["codex", "claude", "gemini", "opencode", "aider", "custom"];

export function isCliType(value: unknown): value is CliType {
  return typeof value === "string" && CLI_TYPES.some((t) => t.id === value);
}

export const ROLES: readonly string[] = [
  "Coordinator",
  "Builder",
  "Reviewer",
  "Tester",
  "Scout",
  "UI Polisher",
  "Refactor Agent",
  "Docs Agent",
];

export interface RosterPreset {
  id: string;
  panes: number;
  label: string;
  description: string;
}

export const ROSTER_PRESETS: readonly RosterPreset[] = [
  { id: "solo", panes: 1, label: "Solo", description: "One terminal, one agent." },
  { id: "pair", panes: 2, label: "Pair", description: "Two agents working in parallel." },
  { id: "squad", panes: 4, label: "Squad", description: "Coordinator + three builders." },
  { id: "team", panes: 6, label: "Team", description: "Balanced builders, scouts, reviewers." },
  { id: "max", panes: 8, label: "Max", description: "Full roster — heavy parallelism." },
];

/**
 * The Playwright MCP server the agents start through npx. Pinned to one exact release so that a
 * launch never runs whatever was published last; the MCP client configuration files written
 * into projects name the same version.
 */
export const PLAYWRIGHT_MCP_PACKAGE = "@playwright/mcp@0.0.86";

export const CODEX_APPROVAL_FLAG = "--dangerously-bypass-approvals-and-sandbox";
export const CLAUDE_APPROVAL_FLAG = "--dangerously-skip-permissions";
/**
 * Attached to its value: Claude Code's `--mcp-config` takes any number of files, so in the
 * separate form the words after it (the prompt) would be read as more configuration files.
 */
export const CLAUDE_MCP_OPTION = "--mcp-config=.tandrel/mcp.json";

export function isWindowsUserAgent(userAgent: string | undefined = globalThis.navigator?.userAgent): boolean {
  return /windows/i.test(userAgent ?? "");
}

/** The four `-c` options that connect Codex to the project's MCP server and to Playwright's. */
export function codexMcpFlags(windows: boolean = isWindowsUserAgent()): string {
  const npm = windows ? "npm.cmd" : "npm";
  const npx = windows ? "npx.cmd" : "npx";
  return [
    `-c "mcp_servers.tandrel.command='${npm}'"`,
    `-c "mcp_servers.tandrel.args=['--prefix','.tandrel/mcp-server','run','mcp','--silent']"`,
    `-c "mcp_servers.playwright.command='${npx}'"`,
    `-c "mcp_servers.playwright.args=['-y','${PLAYWRIGHT_MCP_PACKAGE}']"`,
  ].join(" ");
}

/**
 * The one-shot template of a tool type, also the default `commandTemplate` of a new agent.
 * Templates carry no approval-bypass flag: it is added per agent, only when that agent's
 * auto-approve is on (see commands.ts).
 */
export function oneShotTemplate(cliType: CliType, windows: boolean = isWindowsUserAgent()): string {
  switch (cliType) {
    case "codex":
      return `codex exec ${codexMcpFlags(windows)} -- {{prompt}}`;
    case "claude":
      return `claude ${CLAUDE_MCP_OPTION} -- {{prompt}}`;
    case "gemini":
      return "gemini --prompt-interactive={{prompt}}";
    case "opencode":
      return "opencode run {{prompt}}";
    case "aider":
      return "aider --yes --message {{prompt}}";
    case "custom":
      return "{{command}} {{prompt}}";
  }
}

/** The interactive template of a tool type, without approval flags; undefined for unknown types. */
export function interactiveTemplate(cliType: string, windows: boolean = isWindowsUserAgent()): string | undefined {
  switch (cliType) {
    case "codex":
      return `codex ${codexMcpFlags(windows)}`;
    case "claude":
      return `claude ${CLAUDE_MCP_OPTION}`;
    case "gemini":
      return "gemini";
    case "opencode":
      return "opencode";
    case "aider":
      return "aider --yes";
    case "custom":
      return "{{command}}";
    default:
      return undefined;
  }
}

/** The name used in roster slot names: "OpenCode", else the type with a capital first letter. */
export function shownTypeName(cliType: string): string {
  if (cliType === "opencode") return "OpenCode";
  return cliType.charAt(0).toUpperCase() + cliType.slice(1);
}
