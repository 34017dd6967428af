// Start-up and call times of the project-local MCP server, measured with the MCP SDK's client
// over stdio against a database written by tandrel-host, in a project that tandrel-host opened:
//   - start-up: from spawning the server to the answer of its first tools/list, started exactly
//     as the written .tandrel/mcp.json says (command, arguments and environment), the same as
//     the first start after tsx's cache was emptied, as npm would start it without the
//     configuration's environment (with and without an update check due), as the package's
//     script alone (tsx mcp/server.ts), as plain `node --import tsx` without the launchers, and
//     the reference: a minimal server on the same SDK started with plain node; runs alternate.
//     npm runs with the settings of a machine that has none of its own (no user configuration,
//     a cache of its own, the registry an address where nothing listens);
//   - the launchers alone, start to exit, in the same rounds;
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
const { Client, StdioClientTransport, hostDatabase, insertRows, projectRow } = support;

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
  const serverDir = path.join(project, ".tandrel", "mcp-server");
  const dataHome = path.join(root, "data");
  const dbPath = await hostDatabase(dataHome, async (host) => {
    await host.call("open_workspace", { path: project });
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
  fs.copyFileSync(path.join(here, "minimal-server.mjs"), path.join(serverDir, "minimal-server.mjs"));
  const written = JSON.parse(fs.readFileSync(path.join(project, ".tandrel", "mcp.json"), "utf8")).mcpServers.tandrel;
  // This machine's own npm configuration (a build machine's) is left out.
  const npmUserConfig = path.join(root, "npmrc");
  fs.writeFileSync(npmUserConfig, "");
  const npmCache = path.join(root, "npm-cache");
  const env = {
    ...process.env,
    TANDREL_DB_PATH: dbPath,
    npm_config_userconfig: npmUserConfig,
    npm_config_cache: npmCache,
    npm_config_registry: "http://127.0.0.1:9/",
  };
  let fresh = 0;
  const updateCheckDue = () => ({ npm_config_cache: path.join(root, `npm-cache-${fresh++}`) });
  // tsx keeps its compiled modules under the temporary folder; a new one is the first start
  // after that folder was emptied (a reboot, a cleaner).
  const emptyTsxCache = () => {
    const tmp = path.join(root, `tmp-${fresh++}`);
    fs.mkdirSync(tmp);
    return { ...written.env, TMPDIR: tmp };
  };

  const asWritten = `${written.command} ${written.args.join(" ")}, as .tandrel/mcp.json says`;
  const launchers = {
    [asWritten]: { command: written.command, args: written.args, cwd: project, env: written.env ?? {} },
    "as .tandrel/mcp.json says, tsx's cache empty": { command: written.command, args: written.args, cwd: project, env: emptyTsxCache },
    "npm without the configuration's environment": { command: written.command, args: written.args, cwd: project },
    "npm without the configuration's environment, update check due": {
      command: written.command, args: written.args, cwd: project, env: updateCheckDue,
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
    const extra = typeof launcher.env === "function" ? launcher.env() : launcher.env ?? {};
    const transport = new StdioClientTransport({ ...launcher, env: { ...env, ...extra }, stderr: "ignore" });
    const client = new Client({ name: "bench", version: "0" });
    await client.connect(transport);
    const { tools } = await client.listTools();
    const elapsed = performance.now() - began;
    if (tools.length !== (launcher.tools ?? 16)) throw new Error(`expected ${launcher.tools ?? 16} tools, got ${tools.length}`);
    return { client, elapsed };
  }

  // What the launchers cost on their own, start to exit, to tell them from the server's start:
  // among them the launch chain the configuration fixes (npm, its script's tsx, tsx's second
  // node with its loader) around an empty TypeScript module, the floor of any server started so.
  const noop = path.join(root, "noop");
  fs.mkdirSync(noop);
  fs.writeFileSync(path.join(noop, "package.json"), JSON.stringify({
    name: "noop", version: "0.0.0", type: "module", scripts: { noop: "true", empty: "tsx empty.ts" },
  }));
  fs.writeFileSync(path.join(noop, "empty.ts"), "export {};\n");
  fs.symlinkSync(path.join(serverDir, "node_modules"), path.join(noop, "node_modules"));
  const bare = {
    "node -e 0": [process.execPath, ["-e", "0"]],
    "npm --prefix <package> run <empty script> --silent": ["npm", ["--prefix", noop, "run", "noop", "--silent"]],
    "the same with the configuration's environment": ["npm", ["--prefix", noop, "run", "noop", "--silent"], written.env],
    "node --import tsx -e 0": [process.execPath, ["--import", "tsx", "-e", "0"]],
    "tsx <empty module>": [path.join(noop, "node_modules", ".bin", "tsx"), ["empty.ts"]],
    "npm run <script tsx empty module>, with the configuration's environment": [
      "npm", ["--prefix", noop, "run", "empty", "--silent"], written.env,
    ],
  };

  // Every round starts each launcher once, then runs each bare launcher once, so that all of
  // them meet the same load.
  const times = new Map(Object.keys(launchers).map((name) => [name, []]));
  const bareTimes = new Map(Object.keys(bare).map((name) => [name, []]));
  for (let i = 0; i < STARTS; i++) {
    for (const [name, launcher] of Object.entries(launchers)) {
      const { client, elapsed } = await start(launcher);
      times.get(name).push(elapsed);
      await client.close();
    }
    for (const [name, [command, args, extra]] of Object.entries(bare)) {
      const began = performance.now();
      spawnSync(command, args, { cwd: noop, env: { ...env, ...extra }, stdio: "ignore" });
      bareTimes.get(name).push(performance.now() - began);
    }
  }
  const reference = median(times.get("reference: node minimal-server.mjs"));
  const ratio = (list) => `${(median(list) / reference).toFixed(2)}x the reference`;
  console.log(`MCP server start-up to first tools/list (${STARTS} starts each, alternated, ms):`);
  for (const [name, list] of times) {
    console.log(`  ${name}: median ${median(list).toFixed(0)}, min ${Math.min(...list).toFixed(0)}, max ${Math.max(...list).toFixed(0)}, ${ratio(list)}`);
  }
  console.log(`Launchers alone, start to exit (${STARTS} runs each, in the same rounds, ms):`);
  for (const [name, list] of bareTimes) console.log(`  ${name}: median ${median(list).toFixed(0)}, ${ratio(list)}`);

  const { client } = await start(launchers[asWritten]);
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
