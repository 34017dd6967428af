// Starting, finding the database, waiting for it, logging and stopping: the server as a
// process, started the way agents start it where the wrapper does not matter.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { test } from "node:test";
import {
  agentCommand,
  callError,
  callJson,
  connect,
  dbPathIn,
  hostDatabase,
  insertRows,
  packageDir,
  projectRow,
  tempDir,
  waitFor,
} from "./support.mjs";

// The server without the npm and tsx launchers in between, so that its own exit status and
// signal handling are what the test sees.
const directCommand = {
  command: process.execPath,
  args: ["--import", "tsx", path.join(packageDir, "mcp", "server.ts")],
};

function cleanEnv(extra) {
  const env = { ...process.env };
  delete env.TANDREL_DB_PATH;
  delete env.XDG_DATA_HOME;
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined) delete env[key];
    else env[key] = value;
  }
  return env;
}

// Spawns the server with stdio pipes and gathers its standard error by line.
function startRaw(env, cwd = packageDir) {
  const child = spawn(directCommand.command, directCommand.args, { cwd, env, stdio: ["pipe", "pipe", "pipe"] });
  const log = [];
  const out = [];
  readline.createInterface({ input: child.stderr }).on("line", (line) => log.push(line));
  readline.createInterface({ input: child.stdout }).on("line", (line) => out.push(line));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, log, out, exited, ready: () => waitFor("the ready line", () => log.some((l) => l.includes("ready - "))) };
}

// A project opened by the host: the package files and `.tandrel/mcp.json` are the ones the
// executable carries and writes. A stand-in npm on the host's PATH keeps the open from
// compiling the dependencies again; the package's own installed modules are linked in.
test("a project opened by the host serves the workspace to a client started as mcp.json says", async (t) => {
  const root = tempDir(t);
  const project = path.join(root, "project");
  fs.mkdirSync(project);
  const bin = path.join(root, "bin");
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, "npm"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const dataHome = path.join(root, "data");
  const dbPath = await hostDatabase(
    dataHome,
    async (host) => {
      await host.call("open_workspace", { path: project });
      await host.call("update_settings", { key: "theme", value: "dark" });
    },
    { PATH: `${bin}:/usr/bin:/bin` },
  );
  insertRows(dbPath, "projects", [projectRow({ id: "p1", path: project })]);

  const written = path.join(project, ".tandrel", "mcp-server");
  for (const file of ["mcp/db.ts", "mcp/server.ts", "mcp/tools.ts", "package.json", "README.md", "package-lock.json"]) {
    assert.equal(fs.readFileSync(path.join(written, file), "utf8"), fs.readFileSync(path.join(packageDir, file), "utf8"), file);
  }
  fs.rmSync(path.join(written, "node_modules"), { recursive: true, force: true });
  fs.symlinkSync(path.join(packageDir, "node_modules"), path.join(written, "node_modules"));

  const config = JSON.parse(fs.readFileSync(path.join(project, ".tandrel", "mcp.json"), "utf8"));
  assert.deepEqual(config.mcpServers.tandrel, agentCommand);
  const { client, log } = await connect(t, {
    cwd: project,
    env: cleanEnv({ XDG_DATA_HOME: dataHome }),
    command: config.mcpServers.tandrel,
  });
  const { tools } = await client.listTools();
  assert.equal(tools.length, 16);
  const projects = await callJson(client, "list_projects");
  assert.deepEqual(projects.projects.map((p) => p.path), [project]);
  assert.equal((await callJson(client, "get_settings")).theme, "dark");
  await waitFor("the ready line", () => log.some((line) => line === "[tandrel-mcp] ready - 16 tools registered"));
  assert.ok(log.includes(`[tandrel-mcp] DB opened (read-only): ${dbPath}`), log.join("\n"));
  for (const line of log) assert.match(line, /^\[tandrel-mcp\] /);

  // A client ends its session by closing the server's standard input; the whole launch chain
  // (npm, the tsx launcher, the server) then ends with status 0.
  const raw = spawn(agentCommand.command, agentCommand.args, {
    cwd: project,
    env: cleanEnv({ XDG_DATA_HOME: dataHome, ...agentCommand.env }),
    stdio: ["pipe", "ignore", "pipe"],
  });
  const rawLog = [];
  readline.createInterface({ input: raw.stderr }).on("line", (line) => rawLog.push(line));
  const rawExit = new Promise((resolve) => raw.on("exit", (code, signal) => resolve({ code, signal })));
  await waitFor("the ready line", () => rawLog.some((line) => line.includes("ready - ")));
  raw.stdin.end();
  assert.deepEqual(await rawExit, { code: 0, signal: null });
});

test("the database location follows TANDREL_DB_PATH, then XDG_DATA_HOME, then the home folder", async (t) => {
  const root = tempDir(t);
  const home = path.join(root, "home");
  const cases = [
    [{ TANDREL_DB_PATH: path.join(root, "custom.sqlite"), XDG_DATA_HOME: path.join(root, "x") }, path.join(root, "custom.sqlite")],
    [{ TANDREL_DB_PATH: "", XDG_DATA_HOME: path.join(root, "x") }, path.join(root, "x", "dev.tandrel.app", "tandrel.sqlite")],
    [{ HOME: home }, path.join(home, ".local", "share", "dev.tandrel.app", "tandrel.sqlite")],
    [{ HOME: home, XDG_DATA_HOME: "" }, path.join(home, ".local", "share", "dev.tandrel.app", "tandrel.sqlite")],
  ];
  for (const [env, expected] of cases) {
    const server = startRaw(cleanEnv(env));
    await server.ready();
    server.child.stdin.end();
    await server.exited;
    const line = server.log.find((l) => l.startsWith("[tandrel-mcp] DB not found at "));
    assert.ok(line?.startsWith(`[tandrel-mcp] DB not found at ${expected}`), `${JSON.stringify(env)}: ${line}`);
  }
});

test("before the database exists every call fails, and it recovers once the file appears", async (t) => {
  const root = tempDir(t);
  const dataHome = path.join(root, "data");
  const dbPath = dbPathIn(dataHome);
  const { client, log } = await connect(t, {
    cwd: packageDir,
    env: cleanEnv({ TANDREL_DB_PATH: dbPath }),
    command: directCommand,
  });
  for (const [name, args] of [["list_projects", {}], ["get_settings", {}], ["get_task", { taskId: "x" }]]) {
    const text = await callError(client, name, args);
    assert.ok(text.startsWith(`Error: Tandrel DB not found at ${dbPath}`), text);
    assert.match(text, /TANDREL_DB_PATH/);
  }
  assert.ok(!fs.existsSync(dbPath), "the server must not create the database");
  assert.ok(log.some((line) => line.startsWith(`[tandrel-mcp] DB not found at ${dbPath}`)), log.join("\n"));
  assert.ok(log.some((line) => line.startsWith("[tandrel-mcp] list_projects failed: Tandrel DB not found")));

  await hostDatabase(dataHome, (host) => host.call("update_settings", { key: "theme", value: "light" }));
  assert.deepEqual(await callJson(client, "get_settings"), { theme: "light" });
  assert.deepEqual(await callJson(client, "list_projects"), { count: 0, projects: [] });
});

test("standard output carries only the protocol, and failures are logged on standard error", async (t) => {
  const root = tempDir(t);
  const dbPath = await hostDatabase(path.join(root, "data"));
  const server = startRaw(cleanEnv({ TANDREL_DB_PATH: dbPath }));
  const send = (message) => server.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
  send({
    id: 1,
    method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "0" } },
  });
  send({ method: "notifications/initialized" });
  send({ id: 2, method: "tools/list" });
  send({ id: 3, method: "tools/call", params: { name: "get_project", arguments: { projectId: "nope" } } });
  await waitFor("three replies", () => server.out.length >= 3);
  server.child.stdin.end();
  // Closing standard input ends the session cleanly.
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  const replies = server.out.map((line) => JSON.parse(line));
  for (const reply of replies) assert.equal(reply.jsonrpc, "2.0");
  const failed = replies.find((reply) => reply.id === 3).result;
  assert.deepEqual(failed, { content: [{ type: "text", text: "Error: Project nope not found" }], isError: true });
  assert.ok(server.log.includes("[tandrel-mcp] get_project failed: Project nope not found"), server.log.join("\n"));
});

test("SIGTERM and SIGINT close the server with status 0", async (t) => {
  const root = tempDir(t);
  const dbPath = await hostDatabase(path.join(root, "data"));
  for (const signal of ["SIGTERM", "SIGINT"]) {
    const server = startRaw(cleanEnv({ TANDREL_DB_PATH: dbPath }));
    await server.ready();
    assert.ok(server.log.includes(`[tandrel-mcp] DB opened (read-only): ${dbPath}`));
    server.child.kill(signal);
    assert.deepEqual(await server.exited, { code: 0, signal: null }, signal);
    assert.ok(server.log.includes(`[tandrel-mcp] ${signal} received, closing...`), server.log.join("\n"));
  }
});

test("a database file that cannot be opened defers the open and fails each call with the library's error", async (t) => {
  const root = tempDir(t);
  // A folder where the file should be: it exists, but SQLite cannot open it.
  const dbPath = path.join(root, "tandrel.sqlite");
  fs.mkdirSync(dbPath);
  const { client, log } = await connect(t, { cwd: packageDir, env: cleanEnv({ TANDREL_DB_PATH: dbPath }), command: directCommand });
  const text = await callError(client, "list_projects");
  assert.match(text, /^Error: /);
  assert.ok(!text.includes("Tandrel DB not found"), text);
  assert.ok(log.some((line) => line.startsWith("[tandrel-mcp] DB open deferred: ")), log.join("\n"));
  assert.ok(log.some((line) => line.startsWith("[tandrel-mcp] list_projects failed: ")), log.join("\n"));
});
