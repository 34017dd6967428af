// The sixteen tools against one workspace database: rows the host wrote through its commands
// (settings, missions, tasks, agents) and rows inserted straight into the tables the host
// does not write.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  callError,
  callJson,
  connect,
  dbPathIn,
  hostDatabase,
  insertRows,
  layOutProject,
  projectRow,
  tempDir,
} from "./support.mjs";

const EXPECTED_TOOLS = [
  ["list_projects", "List local projects opened in Tandrel, newest-first by lastOpenedAt."],
  ["get_project", "Get full project record (name, path, framework, package manager, timestamps)."],
  ["list_workspaces", "List workspaces (saved layouts) for a project, with their tabs nested."],
  [
    "list_missions",
    "List missions for a project, optionally filtered by status (draft / planned / running / completed / failed / cancelled).",
  ],
  [
    "get_mission",
    "Get a mission + all its tasks. The primary way to see what the user is currently working on in Tandrel.",
  ],
  [
    "list_tasks",
    "List tasks filtered by missionId, projectId, assignedAgentId, and/or status. Useful for finding the next pending/ready task or tasks assigned to a specific agent.",
  ],
  [
    "get_task",
    "Full task detail - acceptance criteria, dependencies, related files, compiled prompt, result summary, error output.",
  ],
  [
    "list_agents",
    "List agents configured for a project (Codex / Claude Code / Aider / OpenCode / Gemini / Custom).",
  ],
  ["get_agent", "Full agent config (role, CLI type, command template, system prompt, autoApprove, etc.)."],
  [
    "list_terminal_panes",
    "Active terminal panes - what's running, on which workspace, for which task. Use status filter to find live ones.",
  ],
  [
    "list_command_blocks",
    "Recent command invocations inside a pane (or for a task / mission). Each block has exit code + paths to stdout/stderr log files.",
  ],
  [
    "read_command_output",
    "Read stdout and/or stderr from a command block's log files. Returns the last `maxChars` so a long running task's tail is visible. Default 8000 chars.",
  ],
  [
    "list_agent_runs",
    "Agent run records - when an agent started, status, summary, error. Filter by mission / task / agent.",
  ],
  ["list_memory_notes", "Project-local memory notes from `.tandrel/memory/`. Filter by tag."],
  ["get_memory_note", "Fetch one memory note's metadata + file contents (up to 30k chars)."],
  ["get_settings", "Application-level settings stored as JSON in the SQLite settings table."],
];

// tool → { property: [required, type, minimum, maximum, enum, description] }
const EXPECTED_INPUTS = {
  list_projects: { limit: [false, "integer", 0, 100, undefined, "Default 25"] },
  get_project: { projectId: [true, "string"] },
  list_workspaces: { projectId: [true, "string"] },
  list_missions: {
    projectId: [true, "string"],
    status: [false, "string", undefined, undefined, ["draft", "planned", "running", "completed", "failed", "cancelled"]],
    limit: [false, "integer", 0, 50],
  },
  get_mission: { missionId: [true, "string", undefined, undefined, undefined, "Returns mission + its tasks"] },
  list_tasks: {
    missionId: [false, "string"],
    projectId: [false, "string"],
    assignedAgentId: [false, "string"],
    status: [
      false,
      "string",
      undefined,
      undefined,
      ["pending", "ready", "running", "completed", "blocked", "failed", "cancelled"],
    ],
    limit: [false, "integer", 0, 100],
  },
  get_task: { taskId: [true, "string"] },
  list_agents: {
    projectId: [true, "string"],
    enabledOnly: [false, "boolean", undefined, undefined, undefined, "Default false"],
  },
  get_agent: { agentId: [true, "string"] },
  list_terminal_panes: {
    workspaceId: [false, "string"],
    status: [false, "string", undefined, undefined, ["idle", "running", "completed", "error", "killed"]],
    limit: [false, "integer", 0, 100],
  },
  list_command_blocks: {
    terminalPaneId: [false, "string"],
    missionId: [false, "string"],
    taskId: [false, "string"],
    limit: [false, "integer", 0, 50, undefined, "Default 20, most recent first"],
  },
  read_command_output: {
    commandBlockId: [true, "string"],
    stream: [false, "string", undefined, undefined, ["stdout", "stderr", "both"], "Default both"],
    maxChars: [false, "integer", 1, 50000, undefined, "Default 8000"],
  },
  list_agent_runs: {
    missionId: [false, "string"],
    taskId: [false, "string"],
    agentId: [false, "string"],
    limit: [false, "integer", 0, 50],
  },
  list_memory_notes: {
    projectId: [true, "string"],
    tag: [false, "string", undefined, undefined, undefined, "Filter by tag substring match"],
    limit: [false, "integer", 0, 100],
  },
  get_memory_note: { memoryId: [true, "string", undefined, undefined, undefined, "Returns metadata + file contents"] },
  get_settings: {},
};

const T = (n) => `2026-02-${String(n).padStart(2, "0")}T10:00:00+00:00`;

let client;
let serverDir;
const cleanups = [];
const scope = { after: (fn) => cleanups.push(fn) };
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

before(async () => {
  const root = tempDir(scope);
  const dataHome = path.join(root, "data");
  const project = path.join(root, "project");
  fs.mkdirSync(project);
  serverDir = layOutProject(project);

  const dbPath = await hostDatabase(dataHome, async (host) => {
    await host.call("update_settings", {
      key: "workspaceState",
      value: { settings: { theme: "dark" }, projects: [] },
    });
    await host.call("update_settings", { key: "fontSize", value: 14 });
    for (const [id, status, updatedAt] of [
      ["m-draft", "Draft", T(1)],
      ["m-ready", "Ready", T(3)],
      ["m-ready-2", "Ready", T(2)],
      ["m-running", "running", T(4)],
      ["m-done", "Complete", T(5)],
    ]) {
      await host.call("create_mission", {
        payload: { id, projectId: "p1", title: `Mission ${id}`, status, createdAt: T(1), updatedAt },
      });
    }
    await host.call("create_mission", { payload: { id: "m-other", projectId: "p2", status: "Ready" } });
    const tasks = [
      ["t1", "m-ready", "Backlog", null, T(1), { acceptanceCriteria: ["works", "tested"], dependencies: ["t0"] }],
      ["t2", "m-ready", "Ready", "a-builder", T(2), { relatedFiles: ["src/a.ts"] }],
      ["t3", "m-ready", "Running", "a-builder", T(3), {}],
      ["t4", "m-ready", "Complete", null, T(4), {}],
      ["t5", "m-ready", "Blocked", null, T(5), {}],
      ["t6", "m-ready", "Failed", null, T(6), {}],
      ["t7", "m-running", "Cancelled", "a-tester", T(7), {}],
      ["t8", "m-running", "backlog", null, T(8), {}],
      ["t9", "m-running", "Needs Review", null, T(9), {}],
    ];
    for (const [id, missionId, status, assignedAgentId, createdAt, lists] of tasks) {
      await host.call("create_task", {
        payload: {
          id,
          missionId,
          projectId: "p1",
          title: `Task ${id}`,
          status,
          ...(assignedAgentId ? { assignedAgentId } : {}),
          createdAt,
          updatedAt: createdAt,
          ...lists,
        },
      });
    }
    // Tasks beyond the default of 50, in another project.
    for (let i = 0; i < 55; i++) {
      await host.call("create_task", {
        payload: { id: `bulk-${i}`, projectId: "p-bulk", createdAt: `2026-03-01T00:00:${String(i).padStart(2, "0")}+00:00` },
      });
    }
    for (const [id, name, enabled, autoApprove] of [
      ["a-builder", "Builder", true, true],
      ["a-tester", "Tester", false, false],
      ["a-coordinator", "Coordinator", true, false],
    ]) {
      await host.call("create_agent", { payload: { id, projectId: "p1", name, enabled, autoApprove } });
    }
  });

  const projects = [];
  for (let i = 0; i < 30; i++) {
    projects.push(
      projectRow({ id: `p-${i}`, path: `/projects/${i}`, lastOpenedAt: `2026-01-${String(i + 1).padStart(2, "0")}T00:00:00+00:00` }),
    );
  }
  projects.push(projectRow({ id: "p1", name: "One", path: project, lastOpenedAt: "2025-01-01T00:00:00+00:00" }));
  insertRows(dbPath, "projects", projects);
  insertRows(dbPath, "settings", [
    { key: "broken", valueJson: "{not json", updatedAt: "2026-01-01 00:00:00" },
    { key: "empty", valueJson: "", updatedAt: "2026-01-01 00:00:00" },
  ]);
  insertRows(dbPath, "tasks", [
    ["t-empty", ""],
    ["t-garbled", "[1, 2"],
  ].map(([id, text]) => ({
    id,
    missionId: "m-none",
    projectId: "p-lists",
    title: id,
    description: "",
    acceptanceCriteriaJson: text,
    type: "feature",
    priority: "medium",
    status: "Backlog",
    dependenciesJson: text,
    relatedFilesJson: text,
    createdAt: T(1),
    updatedAt: T(1),
  })));
  insertRows(dbPath, "workspaces", [
    { id: "w-old", projectId: "p1", name: "Old", layout: "grid", activeTabId: null, createdAt: T(1), updatedAt: T(1) },
    { id: "w-new", projectId: "p1", name: "New", layout: "grid", activeTabId: "tab-b", createdAt: T(1), updatedAt: T(9) },
    { id: "w-else", projectId: "p2", name: "Else", layout: "grid", activeTabId: null, createdAt: T(1), updatedAt: T(9) },
  ]);
  insertRows(dbPath, "workspace_tabs", [
    { id: "tab-b", workspaceId: "w-new", name: "B", layout: "x", createdAt: T(2), updatedAt: T(2) },
    { id: "tab-a", workspaceId: "w-new", name: "A", layout: "x", createdAt: T(1), updatedAt: T(1) },
    { id: "tab-c", workspaceId: "w-old", name: "C", layout: "x", createdAt: T(3), updatedAt: T(3) },
    { id: "tab-z", workspaceId: "w-else", name: "Z", layout: "x", createdAt: T(3), updatedAt: T(3) },
  ]);
  insertRows(dbPath, "terminal_panes", [
    ["pane-1", "w-new", "running", T(1)],
    ["pane-2", "w-new", "Running", T(2)],
    ["pane-3", "w-new", "idle", T(3)],
    ["pane-4", "w-old", "killed", T(4)],
  ].map(([id, workspaceId, status, updatedAt]) => ({
    id, workspaceId, tabId: "tab-a", title: id, cwd: "/", shell: "bash", agentId: null, taskId: null, status,
    createdAt: T(1), updatedAt,
  })));
  const blocks = [];
  for (let i = 0; i < 25; i++) {
    blocks.push({
      id: `cb-${i}`, projectId: "p1", workspaceId: "w-new", terminalPaneId: i < 5 ? "pane-1" : "pane-2",
      missionId: i % 2 === 0 ? "m-ready" : "m-running", taskId: i === 3 ? "t3" : null, agentId: null,
      command: `step ${i}`, exitCode: i, stdoutPath: null, stderrPath: null,
      startedAt: `2026-04-01T00:00:${String(i).padStart(2, "0")}+00:00`, endedAt: null, durationMs: 10 * i,
    });
  }
  insertRows(dbPath, "command_blocks", blocks);
  insertRows(dbPath, "agent_runs", [
    ["run-1", "a-builder", "m-ready", "t2", T(1)],
    ["run-2", "a-builder", "m-ready", "t3", T(3)],
    ["run-3", "a-tester", "m-running", "t7", T(2)],
  ].map(([id, agentId, missionId, taskId, startedAt]) => ({
    id, agentId, missionId, taskId, terminalPaneId: "pane-1", commandBlockId: null, status: "done",
    startedAt, endedAt: null, summary: null, error: null,
  })));
  insertRows(dbPath, "memory_index", [
    ["n-1", ["Architecture", "API"], T(3)],
    ["n-2", ["notes"], T(2)],
    ["n-3", ["API-design"], T(1)],
    ["n-4", "not json", T(4)],
  ].map(([id, tags, updatedAt]) => ({
    id, projectId: "p1", title: id, path: "", tagsJson: typeof tags === "string" ? tags : JSON.stringify(tags),
    linksJson: JSON.stringify(["n-2"]), createdAt: T(1), updatedAt,
  })));

  ({ client } = await connect(scope, { cwd: project, env: { TANDREL_DB_PATH: dbPath } }));
  assert.equal(dbPath, dbPathIn(dataHome));
});

describe("tool list", () => {
  test("names the server and registers the sixteen tools in order with their texts", async () => {
    assert.deepEqual(client.getServerVersion(), { name: "tandrel", version: "0.1.0" });
    assert.ok(client.getServerCapabilities()?.tools);
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => [tool.name, tool.description]),
      EXPECTED_TOOLS,
    );
  });

  test("gives every input its kind, bounds, choices and description", async () => {
    const { tools } = await client.listTools();
    for (const tool of tools) {
      const expected = EXPECTED_INPUTS[tool.name];
      const schema = tool.inputSchema;
      assert.deepEqual(Object.keys(schema.properties ?? {}), Object.keys(expected), tool.name);
      assert.deepEqual(
        (schema.required ?? []).slice().sort(),
        Object.entries(expected).filter(([, [required]]) => required).map(([name]) => name).sort(),
        tool.name,
      );
      for (const [name, [, type, minimum, maximum, choices, description]] of Object.entries(expected)) {
        const property = schema.properties[name];
        const where = `${tool.name}.${name}`;
        assert.equal(property.type, type, where);
        assert.equal(property.minimum, minimum, where);
        assert.equal(property.maximum, maximum, where);
        assert.deepEqual(property.enum, choices, where);
        assert.equal(property.description, description, where);
      }
    }
  });
});

describe("limits", () => {
  test("list_projects returns 25 newest first by default and up to the cap when asked", async () => {
    const byDefault = await callJson(client, "list_projects");
    assert.equal(byDefault.count, 25);
    assert.equal(byDefault.projects.length, 25);
    assert.deepEqual(
      byDefault.projects.slice(0, 3).map((p) => p.id),
      ["p-29", "p-28", "p-27"],
    );
    const all = await callJson(client, "list_projects", { limit: 100 });
    assert.equal(all.count, 31);
    assert.equal(all.projects.at(-1).id, "p1");
    assert.deepEqual(await callJson(client, "list_projects", { limit: 0 }), { count: 0, projects: [] });
  });

  test("the schemas refuse limits outside their bounds before the handler runs", async () => {
    const cases = [
      ["list_projects", { limit: 101 }],
      ["list_projects", { limit: -1 }],
      ["list_projects", { limit: 2.5 }],
      ["list_projects", { limit: "5" }],
      ["list_missions", { projectId: "p1", limit: 51 }],
      ["list_missions", { projectId: "p1", limit: -5 }],
      ["list_tasks", { limit: 101 }],
      ["list_tasks", { limit: -1 }],
      ["list_terminal_panes", { limit: -1 }],
      ["list_command_blocks", { limit: 51 }],
      ["list_command_blocks", { limit: -1 }],
      ["list_agent_runs", { limit: -1 }],
      ["list_memory_notes", { projectId: "p1", limit: -1 }],
      ["read_command_output", { commandBlockId: "cb-1", maxChars: 0 }],
      ["read_command_output", { commandBlockId: "cb-1", maxChars: 50001 }],
      ["list_tasks", { status: "Backlog" }],
      ["list_missions", { projectId: "p1", status: "ready" }],
      ["get_project", {}],
    ];
    for (const [name, args] of cases) {
      const text = await callError(client, name, args);
      assert.match(text, /Input validation error/, `${name} ${JSON.stringify(args)}`);
    }
  });

  test("list_tasks and list_command_blocks apply their defaults", async () => {
    const tasks = await callJson(client, "list_tasks", { projectId: "p-bulk" });
    assert.equal(tasks.count, 50);
    assert.equal(tasks.tasks[0].id, "bulk-54");
    assert.equal((await callJson(client, "list_tasks", { projectId: "p-bulk", limit: 100 })).count, 55);
    const blocks = await callJson(client, "list_command_blocks");
    assert.equal(blocks.count, 20);
    assert.equal(blocks.blocks[0].id, "cb-24");
    assert.equal((await callJson(client, "list_command_blocks", { limit: 50 })).count, 25);
  });
});

describe("projects and workspaces", () => {
  test("get_project returns the row's columns in table order, or the not-found error", async () => {
    const project = await callJson(client, "get_project", { projectId: "p-3" });
    assert.deepEqual(Object.keys(project), [
      "id", "name", "path", "framework", "packageManager", "createdAt", "updatedAt", "lastOpenedAt",
      "remote_id", "sync_cursor",
    ]);
    assert.equal(project.path, "/projects/3");
    assert.equal(project.remote_id, null);
    assert.equal(project.sync_cursor, "");
    assert.equal(await callError(client, "get_project", { projectId: "nope" }), "Error: Project nope not found");
  });

  test("list_workspaces nests each workspace's tabs in creation order", async () => {
    const reply = await callJson(client, "list_workspaces", { projectId: "p1" });
    assert.equal(reply.count, 2);
    assert.deepEqual(
      reply.workspaces.map((w) => [w.id, w.tabs.map((tab) => tab.id)]),
      [["w-new", ["tab-a", "tab-b"]], ["w-old", ["tab-c"]]],
    );
    assert.equal(Object.keys(reply.workspaces[0]).at(-1), "tabs");
    assert.deepEqual(await callJson(client, "list_workspaces", { projectId: "none" }), { count: 0, workspaces: [] });
  });
});

describe("missions and tasks", () => {
  test("list_missions maps each status word onto the stored statuses", async () => {
    const cases = [
      [undefined, ["m-done", "m-running", "m-ready", "m-ready-2", "m-draft"]],
      ["draft", ["m-draft"]],
      ["planned", ["m-ready", "m-ready-2"]],
      ["running", ["m-running"]],
      ["completed", ["m-done"]],
      ["failed", []],
      ["cancelled", []],
    ];
    for (const [status, ids] of cases) {
      const reply = await callJson(client, "list_missions", { projectId: "p1", ...(status ? { status } : {}) });
      assert.deepEqual(reply.missions.map((m) => m.id), ids, String(status));
      assert.equal(reply.count, ids.length);
    }
    assert.equal((await callJson(client, "list_missions", { projectId: "p1", limit: 2 })).count, 2);
  });

  test("list_tasks combines its filters and maps each status word", async () => {
    const cases = [
      [{ projectId: "p1", status: "pending" }, ["t8", "t1"]],
      [{ projectId: "p1", status: "ready" }, ["t2"]],
      [{ projectId: "p1", status: "running" }, ["t3"]],
      [{ projectId: "p1", status: "completed" }, ["t4"]],
      [{ projectId: "p1", status: "blocked" }, ["t5"]],
      [{ projectId: "p1", status: "failed" }, ["t6"]],
      [{ projectId: "p1", status: "cancelled" }, ["t7"]],
      [{ missionId: "m-running" }, ["t9", "t8", "t7"]],
      [{ missionId: "m-ready", assignedAgentId: "a-builder" }, ["t3", "t2"]],
      [{ projectId: "p1", status: "pending", missionId: "m-ready" }, ["t1"]],
      [{ assignedAgentId: "a-builder", status: "ready" }, ["t2"]],
      [{ missionId: "", projectId: "p1", status: "cancelled" }, ["t7"]],
      [{ missionId: "x' OR '1'='1" }, []],
    ];
    for (const [args, ids] of cases) {
      const reply = await callJson(client, "list_tasks", args);
      assert.deepEqual(reply.tasks.map((task) => task.id), ids, JSON.stringify(args));
      assert.equal(reply.count, ids.length);
    }
  });

  test("tasks carry their lists in place of the JSON text columns", async () => {
    const task = await callJson(client, "get_task", { taskId: "t1" });
    const keys = Object.keys(task);
    assert.deepEqual(keys.slice(-3), ["acceptanceCriteria", "dependencies", "relatedFiles"]);
    assert.ok(!keys.some((key) => key.endsWith("Json")), keys.join());
    assert.deepEqual(keys.slice(0, 4), ["id", "missionId", "projectId", "title"]);
    assert.deepEqual(task.acceptanceCriteria, ["works", "tested"]);
    assert.deepEqual(task.dependencies, ["t0"]);
    assert.deepEqual(task.relatedFiles, []);
    for (const id of ["t-empty", "t-garbled"]) {
      const other = await callJson(client, "get_task", { taskId: id });
      assert.deepEqual([other.acceptanceCriteria, other.dependencies, other.relatedFiles], [[], [], []], id);
    }
    assert.equal(await callError(client, "get_task", { taskId: "t-none" }), "Error: Task t-none not found");
  });

  test("get_mission adds its converted tasks, oldest first", async () => {
    const mission = await callJson(client, "get_mission", { missionId: "m-running" });
    assert.equal(mission.title, "Mission m-running");
    assert.equal(Object.keys(mission).at(-1), "tasks");
    assert.deepEqual(mission.tasks.map((task) => task.id), ["t7", "t8", "t9"]);
    assert.deepEqual(mission.tasks[0].acceptanceCriteria, []);
    assert.ok(!("acceptanceCriteriaJson" in mission.tasks[0]));
    assert.equal(await callError(client, "get_mission", { missionId: "m-x" }), "Error: Mission m-x not found");
  });
});

describe("agents, panes, blocks and runs", () => {
  test("agents report enabled and autoApprove as booleans, sorted by name", async () => {
    const all = await callJson(client, "list_agents", { projectId: "p1" });
    assert.deepEqual(
      all.agents.map((a) => [a.name, a.enabled, a.autoApprove]),
      [["Builder", true, true], ["Coordinator", true, false], ["Tester", false, false]],
    );
    const enabled = await callJson(client, "list_agents", { projectId: "p1", enabledOnly: true });
    assert.deepEqual(enabled.agents.map((a) => a.id), ["a-builder", "a-coordinator"]);
    assert.equal(enabled.count, 2);
    const agent = await callJson(client, "get_agent", { agentId: "a-tester" });
    assert.equal(agent.enabled, false);
    assert.equal(agent.maxInstances, 1);
    assert.deepEqual(Object.keys(agent).slice(-4), ["autoApprove", "enabled", "createdAt", "updatedAt"]);
    assert.equal(await callError(client, "get_agent", { agentId: "zz" }), "Error: Agent zz not found");
  });

  test("list_terminal_panes filters by workspace and by status regardless of case", async () => {
    const cases = [
      [{}, ["pane-4", "pane-3", "pane-2", "pane-1"]],
      [{ projectId: "p1", status: "running" }, ["pane-2", "pane-1"]],
      [{ workspaceId: "w-old" }, ["pane-4"]],
      [{ workspaceId: "w-new", status: "idle" }, ["pane-3"]],
      [{ status: "error" }, []],
    ];
    for (const [args, ids] of cases) {
      const reply = await callJson(client, "list_terminal_panes", args);
      assert.deepEqual(reply.panes.map((p) => p.id), ids, JSON.stringify(args));
    }
  });

  test("list_command_blocks and list_agent_runs filter and put the latest first", async () => {
    const byPane = await callJson(client, "list_command_blocks", { terminalPaneId: "pane-1" });
    assert.deepEqual(byPane.blocks.map((b) => b.id), ["cb-4", "cb-3", "cb-2", "cb-1", "cb-0"]);
    assert.equal(byPane.blocks[0].exitCode, 4);
    const byTask = await callJson(client, "list_command_blocks", { taskId: "t3", missionId: "m-running" });
    assert.deepEqual(byTask.blocks.map((b) => b.id), ["cb-3"]);
    const runs = await callJson(client, "list_agent_runs", { agentId: "a-builder" });
    assert.deepEqual(runs.runs.map((r) => r.id), ["run-2", "run-1"]);
    const all = await callJson(client, "list_agent_runs");
    assert.deepEqual(all.runs.map((r) => r.id), ["run-2", "run-3", "run-1"]);
    assert.equal((await callJson(client, "list_agent_runs", { missionId: "m-running", taskId: "t7" })).count, 1);
  });
});

describe("memory notes and settings", () => {
  test("list_memory_notes converts tags and links and filters tags case-insensitively", async () => {
    const all = await callJson(client, "list_memory_notes", { projectId: "p1" });
    assert.deepEqual(all.notes.map((n) => n.id), ["n-4", "n-1", "n-2", "n-3"]);
    assert.deepEqual(Object.keys(all.notes[0]).slice(-2), ["tags", "links"]);
    assert.deepEqual(all.notes[0].tags, []);
    assert.deepEqual(all.notes[1].links, ["n-2"]);
    const api = await callJson(client, "list_memory_notes", { projectId: "p1", tag: "api" });
    assert.deepEqual(api.notes.map((n) => n.id), ["n-1", "n-3"]);
    assert.equal(api.count, 2);
    // The tag filter runs on the rows the limit kept.
    const limited = await callJson(client, "list_memory_notes", { projectId: "p1", tag: "API", limit: 2 });
    assert.deepEqual(limited.notes.map((n) => n.id), ["n-1"]);
  });

  test("get_settings parses stored JSON and keeps text that is not JSON", async () => {
    const settings = await callJson(client, "get_settings");
    assert.deepEqual(settings.workspaceState, { projects: [], settings: { theme: "dark" } });
    assert.equal(settings.fontSize, 14);
    assert.equal(settings.broken, "{not json");
    assert.equal(settings.empty, "");
  });

  test("get_memory_note without a file gives null content and the server folder as its path", async () => {
    const note = await callJson(client, "get_memory_note", { memoryId: "n-2" });
    assert.deepEqual(Object.keys(note).slice(-4), ["tags", "links", "content", "absolutePath"]);
    assert.equal(note.content, null);
    assert.equal(note.absolutePath, serverDir);
    assert.equal(await callError(client, "get_memory_note", { memoryId: "n-x" }), "Error: Memory note n-x not found");
  });
});
