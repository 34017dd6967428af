// The project-local MCP server reading the tail of very large logs (sparse files of 700 MiB and
// 3 GiB): the call's time, the server's peak resident memory, and how long another call sent
// meanwhile waits. Run: node bench/mcp-server/tail-bench.mjs [build-dir] [sources-dir]
// (sources-dir: another version's mcp/*.ts, laid out in place of this tree's, to compare).
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";

const buildArg = process.argv[2];
if (buildArg) process.env.TANDREL_BUILD_DIR = path.resolve(buildArg);
const support = await import("../../tests/mcp-server/suite/support.mjs");
const { callJson, connect, hostDatabase, insertRows, layOutProject, projectRow, tempDir } = support;

const cleanups = [];
const scope = { after: (fn) => cleanups.push(fn) };
const root = tempDir(scope, "tandrel-tail-bench-");
const project = path.join(root, "project");
fs.mkdirSync(project);
const serverDir = layOutProject(project);
if (process.argv[3]) {
  for (const file of ["db.ts", "server.ts", "tools.ts"]) {
    fs.copyFileSync(path.join(process.argv[3], file), path.join(serverDir, "mcp", file));
  }
}
const logs = path.join(project, ".tandrel", "logs");
const sizes = { "700 MiB": 700 * 2 ** 20, "3 GiB": 3 * 2 ** 30 };
const blocks = [];
for (const [label, size] of Object.entries(sizes)) {
  const file = path.join(logs, `${label.replace(" ", "")}.log`);
  fs.writeFileSync(file, "");
  fs.truncateSync(file, size);
  fs.appendFileSync(file, "the last line of the log\n");
  blocks.push({ label, id: `cb-${label}`, file });
}
fs.writeFileSync(path.join(logs, "small.log"), "small\n");
const dbPath = await hostDatabase(path.join(root, "data"));
const block = (id, file) => ({
  id, projectId: "p1", workspaceId: null, terminalPaneId: "pane", missionId: null, taskId: null, agentId: null,
  command: "run", exitCode: 0, stdoutPath: file, stderrPath: null, startedAt: "2026-01-01T00:00:00+00:00",
  endedAt: null, durationMs: null,
});
insertRows(dbPath, "projects", [projectRow({ id: "p1", path: project })]);
insertRows(dbPath, "command_blocks", [...blocks.map((b) => block(b.id, b.file)), block("cb-small", path.join(logs, "small.log"))]);
const { client } = await connect(scope, { cwd: project, env: { TANDREL_DB_PATH: dbPath } });

// The node process running the server (npm and tsx start it under them, tsx in a node of its
// own): the largest peak of the node processes running it.
function serverPeakMiB() {
  let peak = NaN;
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!cmdline.includes("mcp/server.ts") || fs.readlinkSync(`/proc/${pid}/cwd`) !== path.join(project, ".tandrel", "mcp-server")) continue;
      if (!fs.readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("node")) continue;
      const hwm = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
      if (hwm && !(Number(hwm[1]) / 1024 <= peak)) peak = Number(hwm[1]) / 1024;
    } catch {}
  }
  return peak;
}

const rows = [];
for (const b of blocks) {
  for (const maxChars of [50, 50000]) {
    const times = [];
    const others = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      const tail = callJson(client, "read_command_output", { commandBlockId: b.id, stream: "stdout", maxChars }).catch(
        (error) => ({ stdout: `failed: ${error.message}` }),
      );
      const otherStart = performance.now();
      await callJson(client, "read_command_output", { commandBlockId: "cb-small", stream: "stdout" });
      others.push(performance.now() - otherStart);
      const reply = await tail;
      times.push(performance.now() - start);
      if (!reply.stdout.includes("the last line of the log")) console.error(`${b.label}: ${reply.stdout.slice(0, 200)}`);
    }
    times.sort((a, b) => a - b);
    others.sort((a, b) => a - b);
    rows.push(`| ${b.label} | ${maxChars} | ${times[2].toFixed(1)} ms | ${others[2].toFixed(1)} ms | ${serverPeakMiB().toFixed(0)} MiB |`);
  }
}
console.log("| log | maxChars | read_command_output (median of 5) | another call sent meanwhile | server peak (VmHWM) so far |");
console.log("|---|---|---|---|---|");
for (const row of rows) console.log(row);
for (const fn of cleanups.reverse()) await fn();
