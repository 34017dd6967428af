// The one-shot lines of Claude Code, Codex and Gemini CLI, built by this code, typed into a
// real bash pane through tandrel-host and read by the real tools (installed by
// tests/agents-cli). Each tool talks to a stand-in of its model API on 127.0.0.1 that answers
// 401 and records what it was sent, so the test sees the prompt arrive as the prompt, and the
// pane shows no complaint about an option or a file.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error: the harness has no type declarations
import * as harness from "../../../tests/e2e/lib/harness.mjs";
import type { Agent, CliType } from "../store/types";
import { oneShotTemplate } from "./catalog";
import { interactiveCommand, oneShotCommand } from "./commands";

interface HostClient {
  call(cmd: string, args?: Record<string, unknown>): Promise<{ ok?: unknown; error?: string }>;
  onEvent(handler: (name: string, payload: { paneId: string; data?: string }) => void): () => void;
  close(): Promise<void>;
}
const { Host, hostPath, repoRoot, tempDir, waitFor } = harness as {
  Host: new (dataHome: string, env: Record<string, string | undefined>) => HostClient;
  hostPath: string;
  repoRoot: string;
  tempDir(prefix: string): { path: string; remove(): void };
  waitFor<T>(probe: () => T | false | Promise<T | false>, options: { timeout: number; what: string }): Promise<T>;
};

const bin = resolve(repoRoot, "tests", "agents-cli", "node_modules", ".bin");
const installed = ["claude", "codex", "gemini"].every((tool) => existsSync(join(bin, tool)));
if (!installed) {
  console.warn(`Skipping the real agent CLI test: the tools are not installed in ${bin} (run scripts/setup.sh).`);
}

// Starts with "-", so a line that let the tool parse it would take it for an option; its
// quote and words check that it stays one argument.
const PROMPT = "--version is not a flag here: it's the prompt TANDREL-PROMPT-7f3a";
// What shows that a tool refused its line instead of starting on the prompt.
const COMPLAINTS = /unknown option|unknown argument|unexpected argument|not found|invalid mcp|no such file|usage:/i;
const API_KEY = "sk-stand-in-key-0123456789abcdef";
// The tools take a CI variable in their environment for a run without a person (Gemini CLI then
// refuses its interactive mode); a user's pane has none, so a test run by CI does not pass its own
// on. An undefined value leaves the variable out of the host's environment.
const NOT_IN_CI: Record<string, undefined> = Object.fromEntries(
  Object.keys(process.env)
    .filter((key) => key === "CI" || key === "CONTINUOUS_INTEGRATION" || key.startsWith("CI_"))
    .map((key) => [key, undefined]),
);

function agent(cliType: CliType): Agent {
  return {
    id: `a-${cliType}`,
    projectId: "p1",
    name: cliType,
    role: "Builder",
    cliType,
    command: cliType,
    commandTemplate: oneShotTemplate(cliType, false),
    systemPrompt: "",
    maxInstances: 1,
    autoApprove: false,
    enabled: true,
    status: "idle",
  };
}

// Terminal control sequences and line breaks out, so the shown text can be searched.
function shown(text: string): string {
  return text
    .replace(/\u001b\][^\u0007\u001b]*(\u0007|\u001b\\)/g, "")
    .replace(/\u001b\[[0-9;?<>=]*[ -/]*[@-~]/g, "")
    .replace(/\u001b[()][0-9A-Za-z]|\u001b[=>78]/g, "");
}

describe.skipIf(!installed || !existsSync(hostPath))("the real agent CLIs read the app's lines", () => {
  const work = tempDir("tandrel-agent-clis-");
  const requests: string[] = [];
  let server: Server;
  let base = "";
  const home = join(work.path, "home");
  const project = join(work.path, "project");

  beforeAll(async () => {
    server = createServer((req, res) => {
      let body = "";
      req.on("data", (chunk: Buffer) => (body += chunk.toString("utf8")));
      req.on("end", () => {
        requests.push(`${req.method} ${req.url}\n${body}`);
        res.writeHead(401, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { type: "authentication_error", message: "stand-in", code: 401, status: "UNAUTHENTICATED" } }));
      });
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    const address = server.address();
    base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;

    // A project as the app leaves it (its MCP file in place, under git), and a home in which
    // each tool's first-run questions are answered, so the tool goes straight to the prompt.
    mkdirSync(join(project, ".tandrel"), { recursive: true });
    writeFileSync(join(project, ".tandrel", "mcp.json"), JSON.stringify({ mcpServers: {} }));
    execFileSync("git", ["init", "-q", project]);
    mkdirSync(join(home, ".gemini"), { recursive: true });
    writeFileSync(
      join(home, ".claude.json"),
      JSON.stringify({
        hasCompletedOnboarding: true,
        projects: { [project]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true } },
        customApiKeyResponses: { approved: [API_KEY.slice(-20)], rejected: [] },
      }),
    );
    writeFileSync(join(home, ".gemini", "trustedFolders.json"), JSON.stringify({ [project]: "TRUST_FOLDER" }));
    writeFileSync(join(home, ".gemini", "settings.json"), JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } } }));
  });

  afterAll(async () => {
    await new Promise((r) => server?.close(r));
    work.remove();
  });

  // Types `line` into a bash pane of a host that has the tools on its PATH and their model
  // APIs on the stand-in; waits until `started` accepts what the pane showed and the requests
  // made meanwhile, then checks that the tool complained about nothing.
  async function typeLine(cliType: CliType, line: string, started: (screen: string, sent: string[]) => boolean): Promise<void> {
    const host = new Host(join(work.path, `data-${cliType}-${Math.random().toString(36).slice(2)}`), {
      ...NOT_IN_CI,
      HOME: home,
      PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      ANTHROPIC_BASE_URL: base,
      ANTHROPIC_API_KEY: API_KEY,
      OPENAI_BASE_URL: `${base}/v1`,
      OPENAI_API_KEY: API_KEY,
      CODEX_API_KEY: API_KEY,
      GEMINI_API_KEY: API_KEY,
      GOOGLE_GEMINI_BASE_URL: base,
      // Nothing is fetched: no update checks, and npx (the Playwright MCP server) stays offline.
      DISABLE_AUTOUPDATER: "1",
      npm_config_offline: "true",
    });
    let screen = "";
    const paneId = `pane-${cliType}`;
    host.onEvent((name, payload) => {
      if (name === "terminal-output" && payload.paneId === paneId) screen += shown(payload.data ?? "");
    });
    try {
      const before = requests.length;
      const ran = await host.call("run_command", { paneId, command: line, cwd: project, cols: 160, rows: 48 });
      expect(ran.error).toBeUndefined();
      await waitFor(() => started(screen, requests.slice(before)), { timeout: 60_000, what: `${cliType} to start on its line` }).catch(
        (error: unknown) => {
          throw new Error(`${String(error)}\nthe pane showed:\n${screen.slice(-4000)}`);
        },
      );
      // Past the typed line itself, which holds the tool's own option names.
      const echoed = screen.lastIndexOf(line.slice(-16));
      const after = echoed < 0 ? screen : screen.slice(echoed + 16);
      expect(after, after).not.toMatch(COMPLAINTS);
    } finally {
      await host.call("kill_process", { paneId });
      await host.close();
    }
  }

  const sentPrompt = (sent: string[]) => sent.some((r) => r.startsWith("POST ") && r.includes(JSON.stringify(PROMPT).slice(1, -1)));
  it.each<[CliType, (screen: string, sent: string[]) => boolean]>([
    // Claude Code and Gemini CLI send the prompt to the stand-in as the user's message.
    ["claude", (_screen, sent) => sentPrompt(sent.filter((r) => r.startsWith("POST /v1/messages")))],
    ["gemini", (_screen, sent) => sentPrompt(sent)],
    // Codex reaches no stand-in offline, but shows the turn it starts: its user message.
    ["codex", (screen) => screen.split(/\nuser\r?\n/)[1]?.startsWith(PROMPT) === true],
  ])("%s takes its one-shot line's prompt as the prompt", { timeout: 120_000 }, async (cliType, promptArrived) => {
    await typeLine(cliType, oneShotCommand(agent(cliType), PROMPT, undefined, { shell: "posix", windows: false }), promptArrived);
  });

  it.each<[CliType, RegExp]>([
    // What each tool shows once it waits for input.
    ["claude", /shift\+tab/i],
    ["gemini", /Type your message/],
    ["codex", /OpenAI Codex \(v/],
  ])("%s starts on its interactive line", { timeout: 120_000 }, async (cliType, ready) => {
    await typeLine(cliType, interactiveCommand(agent(cliType), undefined, { shell: "posix", windows: false }), (screen) => ready.test(screen));
  });
});
