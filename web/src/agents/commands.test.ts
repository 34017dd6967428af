import { describe, expect, it } from "vitest";
import type { Agent, CliType, ProviderAccount } from "../store/types";
import { CLI_TYPES, oneShotTemplate, PLAYWRIGHT_MCP_PACKAGE } from "./catalog";
import { ensureMcp, interactiveCommand, oneShotCommand } from "./commands";

const FLAGS =
  `-c "mcp_servers.tandrel.command='npm'" ` +
  `-c "mcp_servers.tandrel.args=['--prefix','.tandrel/mcp-server','run','mcp','--silent']" ` +
  `-c "mcp_servers.playwright.command='npx'" ` +
  `-c "mcp_servers.playwright.args=['-y','@playwright/mcp@0.0.86']"`;
const SID = "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b";
const ENV = { launcher: "/opt/tandrel/tandrel-env-launcher", file: "/run/user/1000/tandrel/a b.env" };

function agent(cliType: CliType, extra: Partial<Agent> = {}): Agent {
  return {
    id: "a1",
    projectId: "p1",
    name: "Agent",
    role: "Builder",
    cliType,
    command: cliType === "custom" ? "" : cliType,
    commandTemplate: oneShotTemplate(cliType, false),
    systemPrompt: "",
    maxInstances: 1,
    autoApprove: false,
    enabled: true,
    status: "idle",
    ...extra,
  };
}

const account: ProviderAccount = {
  id: "codex-primary",
  provider: "codex",
  label: "Codex Primary",
  env: { OPENAI_API_KEY: "sk-secret-value", EMPTY: "   " },
  usageUsed: 0,
  usageLimit: 0,
  enabled: true,
};
const noEnvAccount: ProviderAccount = { ...account, env: { OPENAI_API_KEY: " " } };

describe("interactiveCommand", () => {
  it.each<[string, Agent, string]>([
    ["codex", agent("codex"), `codex ${FLAGS}`],
    ["codex auto-approved", agent("codex", { autoApprove: true }), `codex ${FLAGS} --dangerously-bypass-approvals-and-sandbox`],
    ["codex with another executable and no session", agent("codex", { command: "my-codex" }), `codex ${FLAGS}`],
    ["codex resume", agent("codex", { command: "my-codex", sessionId: SID }), `my-codex ${FLAGS} resume '${SID}'`],
    [
      "codex resume auto-approved",
      agent("codex", { sessionId: SID, autoApprove: true }),
      `codex ${FLAGS} --dangerously-bypass-approvals-and-sandbox resume '${SID}'`,
    ],
    ["codex with a session id that is no UUID", agent("codex", { sessionId: "x'; rm -rf ~; '" }), `codex ${FLAGS}`],
    ["claude", agent("claude"), "claude --mcp-config=.tandrel/mcp.json"],
    ["claude auto-approved", agent("claude", { autoApprove: true }), "claude --dangerously-skip-permissions --mcp-config=.tandrel/mcp.json"],
    ["claude resume", agent("claude", { sessionId: SID }), `claude --resume '${SID}' --mcp-config=.tandrel/mcp.json`],
    [
      "claude resume auto-approved",
      agent("claude", { sessionId: SID, autoApprove: true }),
      `claude --resume '${SID}' --dangerously-skip-permissions --mcp-config=.tandrel/mcp.json`,
    ],
    ["gemini ignores sessions", agent("gemini", { sessionId: SID }), "gemini"],
    ["opencode", agent("opencode"), "opencode"],
    ["aider", agent("aider"), "aider --yes"],
    ["custom", agent("custom", { command: "my-cli --flag" }), "my-cli --flag"],
    ["custom without a command", agent("custom"), "custom"],
  ])("%s", (_name, a, line) => {
    expect(interactiveCommand(a, undefined, { shell: "posix", windows: false })).toBe(line);
  });

  it("runs the tool through the launcher when the account has values, showing only paths", () => {
    const line = interactiveCommand(agent("codex"), account, { shell: "posix", accountEnv: ENV, windows: false });
    expect(line).toBe(`'${ENV.launcher}' '${ENV.file}' codex ${FLAGS}`);
    expect(line).not.toContain("sk-secret-value");
  });

  it("leaves the line alone for an account without values", () => {
    expect(interactiveCommand(agent("codex"), noEnvAccount, { shell: "posix", windows: false })).toBe(`codex ${FLAGS}`);
  });

  it("refuses to launch an account's agent without its prepared environment", () => {
    expect(() => interactiveCommand(agent("codex"), account, { shell: "posix", windows: false })).toThrow(/not prepared/);
  });

  it("fails for a tool type outside the table", () => {
    expect(() => interactiveCommand(agent("nope" as CliType), undefined)).toThrow(/No command template/);
  });

  it("uses the Windows executables only under a Windows user agent", () => {
    expect(interactiveCommand(agent("codex"), undefined, { windows: true })).toContain(`command='npm.cmd'`);
    expect(interactiveCommand(agent("codex"), undefined, { windows: true })).toContain(`command='npx.cmd'`);
  });
});

describe("oneShotCommand", () => {
  const prompt = "first line\nsecond $HOME `id` it's";
  const quoted = `'first line\\nsecond $HOME \`id\` it'\\''s'`;
  it.each<[string, Agent, string]>([
    ["codex ignores its template", agent("codex", { commandTemplate: "whatever {{prompt}}", command: "x" }), `codex exec ${FLAGS} -- ${quoted}`],
    ["codex auto-approved", agent("codex", { autoApprove: true }), `codex exec ${FLAGS} --dangerously-bypass-approvals-and-sandbox -- ${quoted}`],
    ["claude", agent("claude"), `claude --mcp-config=.tandrel/mcp.json -- ${quoted}`],
    ["claude auto-approved", agent("claude", { autoApprove: true }), `claude --dangerously-skip-permissions --mcp-config=.tandrel/mcp.json -- ${quoted}`],
    [
      "claude's bypass flag in a stored template is dropped while auto-approve is off",
      agent("claude", { commandTemplate: "claude --dangerously-skip-permissions --mcp-config .tandrel/mcp.json {{prompt}}" }),
      `claude --mcp-config=.tandrel/mcp.json -- ${quoted}`,
    ],
    ["claude without the MCP option gets it", agent("claude", { commandTemplate: "claude -p {{prompt}}" }), `claude --mcp-config=.tandrel/mcp.json -p -- ${quoted}`],
    ["claude's own MCP file is kept, attached", agent("claude", { commandTemplate: "claude --mcp-config other.json {{prompt}}" }), `claude --mcp-config=other.json -- ${quoted}`],
    ["claude's template that ends its options keeps one --", agent("claude", { commandTemplate: "claude --mcp-config=a.json -- {{prompt}}" }), `claude --mcp-config=a.json -- ${quoted}`],
    ["claude template without a prompt slot", agent("claude", { commandTemplate: "{{command}} --verbose" }), `claude --mcp-config=.tandrel/mcp.json --verbose -- ${quoted}`],
    ["gemini", agent("gemini"), `gemini --prompt-interactive=${quoted}`],
    ["gemini's stored template with a bare prompt", agent("gemini", { commandTemplate: "gemini {{prompt}}" }), `gemini --prompt-interactive=${quoted}`],
    ["gemini's short prompt option is attached", agent("gemini", { commandTemplate: "gemini -p {{prompt}}" }), `gemini --prompt=${quoted}`],
    ["gemini's interactive option is attached", agent("gemini", { commandTemplate: "gemini -i {{prompt}}" }), `gemini --prompt-interactive=${quoted}`],
    ["opencode", agent("opencode"), `opencode run ${quoted}`],
    ["aider", agent("aider"), `aider --yes --message ${quoted}`],
    ["custom without a command", agent("custom"), `custom ${quoted}`],
    ["custom template without a prompt slot", agent("custom", { command: "tool", commandTemplate: "{{command}} --go" }), `tool --go ${quoted}`],
  ])("%s", (_name, a, line) => {
    expect(oneShotCommand(a, prompt, undefined, { shell: "posix", windows: false })).toBe(line);
  });

  it("never lets the prompt's words decide the flags", () => {
    const a = agent("claude", { commandTemplate: "{{command}} {{prompt}}" });
    const line = oneShotCommand(a, "ask claude --dangerously-skip-permissions {{prompt}} mcp_servers.tandrel", undefined, { shell: "posix", windows: false });
    expect(line).toBe(`claude --mcp-config=.tandrel/mcp.json -- 'ask claude --dangerously-skip-permissions {{prompt}} mcp_servers.tandrel'`);
  });

  it.each<CliType>(["claude", "codex", "gemini"])("reads a prompt that looks like an option as the prompt (%s)", (cliType) => {
    // The quoted prompt is preceded by `--` or attached to its option: never a word of its own
    // that a parser could take for a flag.
    for (const hostile of ["--version", "--dangerously-bypass-approvals-and-sandbox", "-p x"]) {
      const line = oneShotCommand(agent(cliType), hostile, undefined, { shell: "posix", windows: false });
      expect(line.endsWith(cliType === "gemini" ? ` --prompt-interactive='${hostile}'` : ` -- '${hostile}'`), line).toBe(true);
    }
  });

  it("quotes for fish when fish reads the line", () => {
    expect(oneShotCommand(agent("gemini"), "a'b\\c", undefined, { shell: "fish" })).toBe(`gemini --prompt-interactive='a\\'b\\\\c'`);
  });

  it("prefixes the launcher for an account with values", () => {
    expect(oneShotCommand(agent("gemini"), "p", account, { shell: "fish", accountEnv: ENV })).toBe(`'${ENV.launcher}' '${ENV.file}' gemini --prompt-interactive='p'`);
  });
});

describe("MCP assurance", () => {
  it.each<[CliType, string, string]>([
    ["codex", "codex", `codex ${FLAGS}`],
    ["codex", "codex exec 'p'", `codex ${FLAGS} exec 'p'`],
    ["codex", "mycodex run", "mycodex run"],
    ["codex", `codex ${FLAGS}`, `codex ${FLAGS}`],
    ["claude", "claude -p x", "claude --mcp-config=.tandrel/mcp.json -p x"],
    ["claude", "claude --mcp-config a.json", "claude --mcp-config=a.json"],
    ["claude", "claude --mcp-config=a.json", "claude --mcp-config=a.json"],
    ["claude", "claudex --mcp-configx", "claudex --mcp-configx"],
    ["gemini", "gemini", "gemini"],
  ])("%s: %s", (cliType, line, expected) => {
    expect(ensureMcp(cliType, line, false)).toBe(expected);
  });
});

describe("catalogue", () => {
  it("offers the six tool types in order and pins the Playwright server", () => {
    expect(CLI_TYPES.map((t) => t.id)).toEqual(["claude", "codex", "gemini", "opencode", "aider", "custom"]);
    expect(PLAYWRIGHT_MCP_PACKAGE).toMatch(/^@playwright\/mcp@\d+\.\d+\.\d+$/);
    expect(oneShotTemplate("codex", false)).toBe(`codex exec ${FLAGS} -- {{prompt}}`);
  });
});
