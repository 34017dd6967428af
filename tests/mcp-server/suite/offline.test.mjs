// A project opened on a machine like a user's: the host has only node and git on PATH (no npm,
// no compiler) and a fresh home folder; the agent's MCP client then starts the server exactly as
// `.tandrel/mcp.json` says, with npm but no compiler and no registry it could reach.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { callJson, connect, dbPathIn, hostDatabase, insertRows, tempDir, waitFor } from "./support.mjs";

function binWith(root, name, programs) {
  const bin = path.join(root, name);
  fs.mkdirSync(bin);
  for (const program of programs) {
    const found = execFileSync("sh", ["-c", `command -v ${program}`], { encoding: "utf8" }).trim();
    fs.symlinkSync(found, path.join(bin, program));
  }
  return bin;
}

test("an open without npm or compiler gives a server that starts and serves the project", async (t) => {
  const root = tempDir(t);
  const home = path.join(root, "home");
  fs.mkdirSync(home);
  const project = path.join(root, "project");
  fs.mkdirSync(project);
  const openBin = binWith(root, "open-bin", ["node", "git"]);
  // npm runs the script through sh, as on every machine.
  const agentBin = binWith(root, "agent-bin", ["node", "npm", "sh"]);
  const dataHome = path.join(root, "data");

  await hostDatabase(
    dataHome,
    async (host) => {
      await host.call("open_workspace", { path: project });
    },
    { PATH: openBin, HOME: home },
  );
  const packageDir = path.join(project, ".tandrel", "mcp-server");
  assert.ok(!fs.existsSync(path.join(packageDir, ".install-error.txt")),
    fs.existsSync(path.join(packageDir, ".install-error.txt")) ? fs.readFileSync(path.join(packageDir, ".install-error.txt"), "utf8") : "");
  const mcpJson = JSON.parse(fs.readFileSync(path.join(project, ".tandrel", "mcp.json"), "utf8"));
  const command = mcpJson.mcpServers.tandrel;

  // A log of this project, which no sync ever made known to the database.
  const log = path.join(project, ".tandrel", "logs", "agent.log");
  fs.writeFileSync(log, "agent output\n");
  const dbPath = dbPathIn(dataHome);
  insertRows(dbPath, "command_blocks", [{
    id: "cb1", projectId: "p1", workspaceId: null, terminalPaneId: "pane", missionId: null, taskId: null,
    agentId: null, command: "run", exitCode: 0, stdoutPath: log, stderrPath: null,
    startedAt: "2026-01-01T00:00:00+00:00", endedAt: null, durationMs: null,
  }]);

  const { client } = await connect(t, {
    cwd: project,
    command,
    env: {
      PATH: agentBin,
      HOME: home,
      TANDREL_DB_PATH: dbPath,
      npm_config_registry: "http://127.0.0.1:9/",
      npm_config_userconfig: path.join(home, ".npmrc"),
    },
  });
  const { tools } = await client.listTools();
  assert.equal(tools.length, 16);
  const output = await callJson(client, "read_command_output", { commandBlockId: "cb1", stream: "stdout" });
  assert.equal(output.stdout, "agent output\n");
});

// npm's own start is part of every agent's wait: the configuration turns off what npm does on
// each run that `--silent` hides anyway, its update check and its debug log file. npm without
// the configuration's environment, in the same setting, shows that both would otherwise happen
// (the update check asked for outright, since a packaged npm may come with it off).
test("the configuration's npm environment keeps npm from checking for updates or writing a log", async (t) => {
  const root = tempDir(t);
  const project = path.join(root, "project");
  fs.mkdirSync(project);
  const agentBin = binWith(root, "agent-bin", ["node", "npm", "sh"]);
  const dataHome = path.join(root, "data");
  const dbPath = await hostDatabase(dataHome, async (host) => {
    await host.call("open_workspace", { path: project });
  });
  const written = JSON.parse(fs.readFileSync(path.join(project, ".tandrel", "mcp.json"), "utf8")).mcpServers.tandrel;

  const cases = [
    { name: "as the configuration says", command: written, npmWorks: false },
    {
      name: "without the configuration's environment",
      command: { command: written.command, args: written.args, env: { npm_config_update_notifier: "true" } },
      npmWorks: true,
    },
  ];
  // No npm settings but the ones each case gives: an empty global configuration, and no user
  // configuration in a new home.
  const globalConfig = path.join(root, "npmrc");
  fs.writeFileSync(globalConfig, "");
  for (const [index, { name, command, npmWorks }] of cases.entries()) {
    // A home of its own: no user configuration, no cache, no update check done yet.
    const home = path.join(root, `home-${index}`);
    fs.mkdirSync(home);
    const { client } = await connect(t, {
      cwd: project,
      command,
      inherit: false,
      // The update check would ask this address, where nothing listens.
      env: {
        PATH: agentBin,
        HOME: home,
        TANDREL_DB_PATH: dbPath,
        npm_config_globalconfig: globalConfig,
        npm_config_registry: "http://127.0.0.1:9/",
      },
    });
    const { tools } = await client.listTools();
    assert.equal(tools.length, 16, name);
    const logs = () => (fs.existsSync(path.join(home, ".npm", "_logs")) ? fs.readdirSync(path.join(home, ".npm", "_logs")) : []);
    const checked = () => fs.existsSync(path.join(home, ".npm", "_update-notifier-last-checked"));
    if (npmWorks) {
      await waitFor(`${name}: npm's log file`, () => logs().length > 0);
      await waitFor(`${name}: npm's update check`, checked);
    } else {
      // Both happen before npm starts the script, long before the server answers.
      assert.deepEqual(logs(), [], name);
      assert.equal(checked(), false, name);
    }
    await client.close();
  }
});
