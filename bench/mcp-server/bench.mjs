// Start-up and call times of the project-local MCP server, measured with the MCP SDK's client
// over stdio against a database written by tandrel-host:
//   - start-up: from spawning the server to the answer of its first tools/list, started the
//     way agents start it (npm --prefix .tandrel/mcp-server run mcp --silent), as the script
//     alone (tsx mcp/server.ts), as plain `node --import tsx` without the launchers, and the
//     reference: a minimal server on the same SDK started with plain node; runs alternate;
//   - calls: the median round trip of a few tools on one open session.
// Usage: node bench/mcp-server/bench.mjs [build-dir]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { spawnSync } from "node:child_process";

const here = path.dirname(new URL(import.meta.url).pathname);
const repoRoot = path.resolve(here, "..", "..");
if (process.argv[2]) process.env.TANDREL_BUILD_DIR = path.resolve(repoRoot, process.argv[2]);
const support = await import(path.join(repoRoot, "tests", "mcp-server", "suite", "support.mjs"));
// The test package carries the SDK's client and the fixture helpers; setup installs it.
const { Client, StdioClientTransport, hostDatabase, insertRows, layOutProject, projectRow } = support;

const STARTS = Number(process.env.BENCH_MCP_STARTS ?? 10);
const CALLS = Number(process.env.BENCH_MCP_CALLS ?? 300);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), "tandrel-mcp-bench-"));
try {
  const project = path.join(root, "project");
  fs.mkdirSync(project);
  const serverDir = layOutProject(project);
  fs.copyFileSync(path.join(here, "minimal-server.mjs"), path.join(serverDir, "minimal-server.mjs"));
  const dataHome = path.join(root, "data");
  const dbPath = await hostDatabase(dataHome, async (host) => {
    await host.call("update_settings", { key: "workspaceState", value: { settings: { theme: "dark" }, projects: [] } });
    await host.call("create_mission", { payload: { id: "m1", projectId: "p1", status: "Ready" } });
    for (let i = 0; i < 200; i++) {
      await host.call("create_task", {
        payload: { id: `t${i}`, missionId: "m1", projectId: "p1", status: i % 2 ? "Ready" : "Backlog", acceptanceCriteria: ["a", "b"] },
      });
    }
    for (let i = 0; i < 6; i++) await host.call("create_agent", { payload: { id: `a${i}`, projectId: "p1", name: `Agent ${i}` } });
  });
  const log = path.join(project, ".tandrel", "logs", "build.log");
  fs.writeFileSync(log, "line of build output\n".repeat(5000));
  insertRows(dbPath, "projects", [projectRow({ id: "p1", path: project })]);
  insertRows(dbPath, "command_blocks", [{
    id: "cb1", projectId: "p1", workspaceId: null, terminalPaneId: "pane", missionId: "m1", taskId: null,
    agentId: null, command: "make", exitCode: 0, stdoutPath: log, stderrPath: null,
    startedAt: "2026-01-01T00:00:00+00:00", endedAt: null, durationMs: null,
  }]);
  const env = { ...process.env, TANDREL_DB_PATH: dbPath };

  const launchers = {
    "npm --prefix .tandrel/mcp-server run mcp --silent": {
      command: "npm", args: ["--prefix", ".tandrel/mcp-server", "run", "mcp", "--silent"], cwd: project,
    },
    "tsx mcp/server.ts": {
      command: path.join(serverDir, "node_modules", ".bin", "tsx"), args: ["mcp/server.ts"], cwd: serverDir,
    },
    "node --import tsx mcp/server.ts": {
      command: process.execPath, args: ["--import", "tsx", "mcp/server.ts"], cwd: serverDir,
    },
    "reference: node minimal-server.mjs": {
      command: process.execPath, args: ["minimal-server.mjs"], cwd: serverDir, tools: 1,
    },
  };

  async function start(launcher) {
    const began = performance.now();
    const transport = new StdioClientTransport({ ...launcher, env, stderr: "ignore" });
    const client = new Client({ name: "bench", version: "0" });
    await client.connect(transport);
    const { tools } = await client.listTools();
    const elapsed = performance.now() - began;
    if (tools.length !== (launcher.tools ?? 16)) throw new Error(`expected ${launcher.tools ?? 16} tools, got ${tools.length}`);
    return { client, elapsed };
  }

  console.log(`MCP server start-up to first tools/list (${STARTS} starts each, alternated, ms):`);
  const times = new Map(Object.keys(launchers).map((name) => [name, []]));
  for (let i = 0; i < STARTS; i++) {
    for (const [name, launcher] of Object.entries(launchers)) {
      const { client, elapsed } = await start(launcher);
      times.get(name).push(elapsed);
      await client.close();
    }
  }
  const reference = median(times.get("reference: node minimal-server.mjs"));
  for (const [name, list] of times) {
    console.log(`  ${name}: median ${median(list).toFixed(0)}, min ${Math.min(...list).toFixed(0)}, max ${Math.max(...list).toFixed(0)}, ${(median(list) / reference).toFixed(2)}x the reference`);
  }

  // What the launchers cost on their own, to tell them from the server's start.
  const noop = path.join(root, "noop");
  fs.mkdirSync(noop);
  fs.writeFileSync(path.join(noop, "package.json"), JSON.stringify({ name: "noop", version: "0.0.0", scripts: { noop: "true" } }));
  const bare = {
    "node -e 0": [process.execPath, ["-e", "0"]],
    "npm --prefix <package> run <empty script> --silent": ["npm", ["--prefix", noop, "run", "noop", "--silent"]],
    "node --import tsx -e 0": [process.execPath, ["--import", "tsx", "-e", "0"]],
  };
  const bareTimes = new Map(Object.keys(bare).map((name) => [name, []]));
  for (let i = 0; i < STARTS; i++) {
    for (const [name, [command, args]] of Object.entries(bare)) {
      const began = performance.now();
      spawnSync(command, args, { cwd: serverDir, stdio: "ignore" });
      bareTimes.get(name).push(performance.now() - began);
    }
  }
  console.log(`Launchers alone, start to exit (${STARTS} runs each, alternated, ms):`);
  for (const [name, list] of bareTimes) console.log(`  ${name}: median ${median(list).toFixed(0)}`);

  const { client } = await start(launchers["npm --prefix .tandrel/mcp-server run mcp --silent"]);
  const calls = [
    ["list_tasks", { projectId: "p1", status: "ready", limit: 100 }],
    ["get_mission", { missionId: "m1" }],
    ["list_agents", { projectId: "p1" }],
    ["get_settings", {}],
    ["read_command_output", { commandBlockId: "cb1" }],
    ["get_project", { projectId: "missing" }],
  ];
  console.log(`MCP tool call round trip (${CALLS} calls each, ms):`);
  for (const [name, args] of calls) {
    for (let i = 0; i < 20; i++) await client.callTool({ name, arguments: args });
    const times = [];
    for (let i = 0; i < CALLS; i++) {
      const began = performance.now();
      await client.callTool({ name, arguments: args });
      times.push(performance.now() - began);
    }
    console.log(`  ${name}: median ${median(times).toFixed(3)}, p95 ${quantile(times, 0.95).toFixed(3)}`);
  }
  await client.close();
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
