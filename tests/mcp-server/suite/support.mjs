// Shared pieces of the MCP server tests: where the package and the host live, temporary
// folders, a workspace database written by the real tandrel-host, a project folder laid out
// the way an open leaves it, and an MCP client connected over stdio.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export { Client, StdioClientTransport };

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "..", "..", "..");
export const packageDir = path.join(repoRoot, "mcp-server");
export const buildDir = path.resolve(process.env.TANDREL_BUILD_DIR ?? path.join(repoRoot, "build"));
export const hostPath = path.join(buildDir, "tandrel-host");

// better-sqlite3 compiles from source for about a minute; the package under test has already
// paid for that, so the tests write their rows with the same module.
const requireFromPackage = createRequire(path.join(packageDir, "package.json"));
export const Database = requireFromPackage("better-sqlite3");

export function tempDir(t, prefix = "tandrel-mcp-test-") {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export async function waitFor(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Drives tandrel-host over its JSON lines protocol (requests on stdin, replies on stdout).
export class Host {
  constructor(dataHome, env = {}) {
    this.child = spawn(hostPath, [], {
      env: { ...process.env, ...env, XDG_DATA_HOME: dataHome },
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.nextId = 1;
    this.waiting = new Map();
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      const pending = this.waiting.get(message.id);
      if (!pending) return;
      this.waiting.delete(message.id);
      pending(message);
    });
    this.child.on("exit", () => {
      for (const pending of this.waiting.values()) pending({ error: "host exited" });
      this.waiting.clear();
    });
  }

  request(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  // The command's value; its error fails the test.
  async call(cmd, args = {}) {
    const reply = await this.request(cmd, args);
    if ("error" in reply) throw new Error(`${cmd}: ${reply.error}`);
    return reply.ok;
  }

  async untilDatabaseReady() {
    await waitFor("the host's database", async () => {
      const reply = await this.request("get_settings");
      if ("ok" in reply) return true;
      if (!String(reply.error).includes("Database is still initializing")) {
        throw new Error(`get_settings: ${reply.error}`);
      }
      return false;
    });
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

export function dbPathIn(dataHome) {
  return path.join(dataHome, "dev.tandrel.app", "tandrel.sqlite");
}

// A database created by the host itself (its own schema and migrations), with `fill` run
// against it while the host is up.
export async function hostDatabase(dataHome, fill = async () => {}, env = {}) {
  const host = new Host(dataHome, env);
  try {
    await host.untilDatabaseReady();
    await fill(host);
  } finally {
    await host.close();
  }
  return dbPathIn(dataHome);
}

// Rows of the tables the host does not write, inserted straight into the same file.
export function insertRows(dbPath, table, rows) {
  const db = new Database(dbPath);
  try {
    for (const row of rows) {
      const columns = Object.keys(row);
      const sql = `INSERT INTO ${table} (${columns.join(", ")}) VALUES (${columns.map(() => "?").join(", ")})`;
      db.prepare(sql).run(...columns.map((c) => row[c]));
    }
  } finally {
    db.close();
  }
}

export function projectRow(overrides) {
  return {
    id: "project",
    name: "Project",
    path: "/nonexistent",
    framework: "Unknown",
    packageManager: "npm",
    createdAt: "2026-01-01T00:00:00+00:00",
    updatedAt: "2026-01-01T00:00:00+00:00",
    lastOpenedAt: "2026-01-01T00:00:00+00:00",
    ...overrides,
  };
}

// The files an open writes into a project's `.tandrel/mcp-server`, copied from the package,
// with the package's installed modules linked in (installing them is the open's own test).
export function layOutProject(projectDir) {
  const target = path.join(projectDir, ".tandrel", "mcp-server");
  fs.mkdirSync(path.join(target, "mcp"), { recursive: true });
  for (const file of ["db.ts", "server.ts", "tools.ts"]) {
    fs.copyFileSync(path.join(packageDir, "mcp", file), path.join(target, "mcp", file));
  }
  for (const file of ["package.json", "package-lock.json", "README.md"]) {
    fs.copyFileSync(path.join(packageDir, file), path.join(target, file));
  }
  fs.symlinkSync(path.join(packageDir, "node_modules"), path.join(target, "node_modules"));
  for (const folder of ["memory", "missions", "logs", "tmp"]) {
    fs.mkdirSync(path.join(projectDir, ".tandrel", folder), { recursive: true });
  }
  return target;
}

// How agents start the server: `npm --prefix .tandrel/mcp-server run mcp --silent` from the
// project folder, with npm's update check and log file off, as `.tandrel/mcp.json` says.
export const agentCommand = {
  command: "npm",
  args: ["--prefix", ".tandrel/mcp-server", "run", "mcp", "--silent"],
  env: { npm_config_logs_max: "0", npm_config_update_notifier: "false" },
};

// Starts the server and connects the SDK's client; stderr lines are collected in `log`. The
// command's own environment goes over `env`, as agents apply a configuration's. With `inherit`
// false the server gets no more than that, as on a machine with nothing of this one's set up.
export async function connect(t, { cwd, env, command = agentCommand, inherit = true }) {
  const transport = new StdioClientTransport({
    command: command.command,
    args: command.args,
    cwd,
    env: { ...(inherit ? process.env : {}), ...env, ...command.env },
    stderr: "pipe",
  });
  const log = [];
  transport.stderr?.on("data", (chunk) => log.push(...String(chunk).split("\n").filter(Boolean)));
  const client = new Client({ name: "tandrel-tests", version: "0.0.0" });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, transport, log };
}

// A tool's reply parsed from its one text item; an error result fails the test.
export async function callJson(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name}: ${result.content[0]?.text}`);
  return JSON.parse(result.content[0].text);
}

// A tool's error text; a successful result fails the test.
export async function callError(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (!result.isError) throw new Error(`${name} succeeded: ${result.content[0]?.text}`);
  return result.content[0].text;
}
