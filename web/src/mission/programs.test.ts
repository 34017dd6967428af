import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetShellKindCache } from "../agents";
import { notificationCount, notificationItems, runningLine } from "../frame/TitleBar";
import { buildSnapshot, restoredView } from "../store/snapshot";
import type { Agent, CliType, Pane, Project, Task } from "../store/types";
import { createWorkspaceStore, type WorkspaceStoreApi } from "../store/workspaceStore";
import { TerminalClient, type SpawnOptions, type TerminalOutput, type TerminalStatus } from "../terminal/client";
import { startPane } from "../terminal/paneStart";
import { startOutputPipeline } from "../terminal/pipeline";
import { dispatchGoal, runTask } from "./dispatch";
import {
  foregroundFollower,
  INTERRUPTED_NOTE,
  programEnded,
  sessionToResume,
  settleRestoredWorkspace,
  type ProgramEnd,
} from "./programs";

const project: Project = {
  id: "p1", name: "shop", path: "/w/shop", framework: "", packageManager: "",
  createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z", lastOpenedAt: "2026-01-01T00:00:00.000Z",
};

function agent(id: string, cliType: CliType, role = "Builder", over: Partial<Agent> = {}): Agent {
  return {
    id, projectId: "p1", name: id, role, cliType, command: cliType, commandTemplate: "", systemPrompt: "",
    maxInstances: 1, autoApprove: false, enabled: true, status: "idle", ...over,
  };
}

function pane(id: string, over: Partial<Pane> = {}): Pane {
  return { id, workspaceId: "main", tabId: "main-build", title: id, cwd: "/w/shop", shell: "", status: "idle", ...over };
}

function task(id: string, over: Partial<Task> = {}): Task {
  return {
    id, missionId: "m1", projectId: "p1", title: `Task ${id}`, description: "d", acceptanceCriteria: ["works"], type: "research",
    priority: "high", status: "Backlog", dependencies: [], relatedFiles: [], commandPrompt: "", createdAt: "", updatedAt: "", ...over,
  };
}

/** A native side in memory: panes it runs, the lines typed into them, their live processes. */
class FakeTerminals extends TerminalClient {
  lines = new Map<string, string>();
  shells: string[] = [];
  live = new Set<string>();
  private nextProcess = 1;
  override async getCwd(paneId: string): Promise<string | null> {
    return this.live.has(paneId) ? "/w/shop" : null;
  }
  override async spawn(paneId: string, _options: SpawnOptions): Promise<void> {
    this.shells.push(paneId);
    this.started(paneId);
  }
  override async run(paneId: string, command: string): Promise<void> {
    this.lines.set(paneId, command);
    this.started(paneId);
  }
  override async resize(): Promise<void> {}
  private started(paneId: string) {
    this.live.add(paneId);
    this.statuses.deliver({ paneId, processId: this.nextProcess++, status: "running" } as TerminalStatus);
  }
  print(paneId: string, data: string) {
    this.output.deliver({ paneId, data, processId: 0 } as TerminalOutput);
  }
}

const SESSIONS = {
  coordinator: "11111111-1111-4111-8111-111111111111",
  claude: "22222222-2222-4222-8222-222222222222",
  builder: "33333333-3333-4333-8333-333333333333",
  director: "44444444-4444-4444-8444-444444444444",
};

function resumed(line: string | undefined): string | undefined {
  return /(?:resume|--resume) '([0-9a-f-]{36})'/.exec(line ?? "")?.[1];
}

async function startAll(store: WorkspaceStoreApi, client: FakeTerminals) {
  await Promise.all(store.getState().panes.filter((p) => p.status === "idle").map((p) => startPane(store, client, p.id)));
}

/** A workspace of three agents, each started in its own pane and printing its session. */
async function runningRoster() {
  resetShellKindCache();
  const store = createWorkspaceStore();
  const roster = [agent("coord", "codex", "Coordinator"), agent("claude", "claude"), agent("builder", "codex")];
  store.setState({
    project, projectSummary: { name: "shop", path: "/w/shop" }, agents: roster,
    panes: roster.map((a) => pane(`pane-${a.id}`, { agentId: a.id })),
  });
  const client = new FakeTerminals();
  const stop = startOutputPipeline(store, client);
  await startAll(store, client);
  client.print("pane-coord", `session id: ${SESSIONS.coordinator}\r\n`);
  client.print("pane-claude", `Session ID: ${SESSIONS.claude}\r\n`);
  client.print("pane-builder", `session id: ${SESSIONS.builder}\r\n`);
  return { store, client, stop };
}

const invokeStub = async (cmd: string) => (cmd === "detect_shells" ? [] : null);

/** The saved workspace read back into a new page whose native side runs the given panes. */
async function restart(store: WorkspaceStoreApi, live: string[] = []) {
  const next = createWorkspaceStore();
  next.getState().hydratePersistedWorkspace(JSON.parse(JSON.stringify(buildSnapshot(store.getState()))));
  const client = new FakeTerminals();
  for (const id of live) client.live.add(id);
  const stop = startOutputPipeline(next, client);
  settleRestoredWorkspace(next, new Set(live));
  await startAll(next, client);
  return { store: next, client, stop };
}

describe("sessions after a mission and a restart", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a Codex director (the Coordinator itself)", "Add a settings page", "coord"],
    ["a director outside the roster", "Use gemini to write the user guide", "corvane-director-gemini"],
  ])("with %s, each pane resumes its own session and none runs twice", async (_, goal, directorId) => {
    const { store, client, stop } = await runningRoster();
    const out = await dispatchGoal(store, invokeStub, goal);
    expect(out).toMatchObject({ ok: true, directorId });
    if (!out.ok) return;
    // The director's one-shot run prints a session of its own.
    client.print(out.paneId, `session id: ${SESSIONS.director}\r\n`);
    expect(store.getState().agents.find((a) => a.id === "coord")?.sessionId).toBe(SESSIONS.coordinator);
    stop();

    const after = await restart(store);
    const lines = after.client.lines;
    expect(resumed(lines.get("pane-coord"))).toBe(SESSIONS.coordinator);
    expect(resumed(lines.get("pane-claude"))).toBe(SESSIONS.claude);
    expect(resumed(lines.get("pane-builder"))).toBe(SESSIONS.builder);
    // The director's pane comes back as a shell; its run is not started again as an agent.
    expect(lines.has(out.paneId)).toBe(false);
    expect(after.client.shells).toContain(out.paneId);
    const resumes = [...lines.values()].map(resumed).filter(Boolean);
    expect(new Set(resumes).size).toBe(resumes.length);
    expect(resumes).not.toContain(SESSIONS.director);

    const s = after.store.getState();
    const scout = s.tasks.find((t) => t.title === "Scout the project architecture")!;
    expect(scout).toMatchObject({ status: "Ready", errorOutput: INTERRUPTED_NOTE });
    expect(s.panes.find((p) => p.id === out.paneId)).not.toHaveProperty("agentId");
    expect(s.agents.filter((a) => a.currentTask !== undefined)).toEqual([]);
    after.stop();
  });

  it("a director whose pane outlived the page (a reload) keeps its task running", async () => {
    const { store, client, stop } = await runningRoster();
    const out = await dispatchGoal(store, invokeStub, "Add a settings page");
    if (!out.ok) throw new Error(out.error);
    stop();
    const after = await restart(store, [...client.live, out.paneId]);
    const scout = after.store.getState().tasks.find((t) => t.title === "Scout the project architecture")!;
    expect(scout.status).toBe("Running");
    // Nothing was started again: every pane was taken up as it ran.
    expect(after.client.lines.size).toBe(0);
    after.stop();
  });

  it("a saved workspace where two panes carry one session resumes it in one pane only", async () => {
    const store = createWorkspaceStore();
    const a = agent("coord", "codex", "Coordinator", { sessionId: SESSIONS.coordinator });
    store.setState({
      project, agents: [a],
      // As older pages saved it: the session on the agent only, a director's pane with the agent.
      panes: [pane("own", { agentId: "coord" }), pane("director", { agentId: "coord", status: "running", taskId: "t1" })],
      tasks: [task("t1", { status: "Running", assignedAgentId: "coord" })],
    });
    resetShellKindCache();
    const after = await restart(store);
    const resumes = [...after.client.lines.values()].map(resumed).filter(Boolean);
    expect(resumes).toEqual([SESSIONS.coordinator]);
    expect(after.store.getState().tasks[0].status).toBe("Ready");
    after.stop();
  });
});

describe("session to resume", () => {
  const a = agent("a", "codex", "Builder", { sessionId: SESSIONS.builder });
  it.each([
    ["its own session", [pane("x", { agentId: "a", sessionId: SESSIONS.coordinator })], SESSIONS.coordinator],
    ["the agent's, when no pane has one", [pane("x", { agentId: "a" })], SESSIONS.builder],
    ["none when another pane holds the agent's", [pane("x", { agentId: "a" }), pane("y", { agentId: "a", sessionId: SESSIONS.builder })], undefined],
    ["none when another pane runs it", [pane("x", { agentId: "a", sessionId: SESSIONS.builder }), pane("y", { status: "running", sessionId: SESSIONS.builder })], undefined],
    ["none when another pane is starting it", [pane("x", { agentId: "a", sessionId: SESSIONS.builder }), pane("y", { sessionId: SESSIONS.builder })], undefined],
    ["its own when the other pane's program ended", [pane("x", { agentId: "a", sessionId: SESSIONS.builder }), pane("y", { status: "exited", sessionId: SESSIONS.builder })], SESSIONS.builder],
    ["none for a director's pane", [pane("x", { agentId: "a", oneShot: true, sessionId: SESSIONS.director })], undefined],
  ])("%s", (_, panes, want) => {
    const store = createWorkspaceStore();
    store.setState({ agents: [a], panes });
    expect(sessionToResume(store.getState(), "x", a)).toBe(want);
  });
});

describe("a program's end", () => {
  function setup(paneOver: Partial<Pane>) {
    const store = createWorkspaceStore();
    store.setState({
      agents: [agent("a", "codex", "Coordinator", { status: "running", currentTask: "t1", assignedTerminalPane: "d" })],
      panes: [pane("d", { agentId: "a", taskId: "t1", status: "running", ...paneOver })],
      tasks: [task("t1", { status: "Running", assignedAgentId: "a" })],
    });
    return store;
  }

  it.each<[ProgramEnd, string, string]>([
    ["exited", "Needs Review", "idle"],
    ["failed", "Failed", "failed"],
    ["interrupted", "Ready", "idle"],
  ])("%s: the task becomes %s and the agent %s", (end, taskStatus, agentStatus) => {
    const store = setup({ oneShot: true });
    programEnded(store, "d", end, end === "failed" ? "exit 2" : undefined);
    const s = store.getState();
    expect(s.tasks[0].status).toBe(taskStatus);
    expect(s.agents[0].status).toBe(agentStatus);
    expect(s.agents[0]).not.toHaveProperty("currentTask");
    expect(s.panes[0]).not.toHaveProperty("agentId");
    expect(s.panes[0]).not.toHaveProperty("oneShot");
  });

  it("a director that ends while its agent runs in its own pane leaves that agent running there", () => {
    const store = setup({ oneShot: true });
    store.setState({ panes: [...store.getState().panes, pane("own", { agentId: "a", status: "running" })] });
    programEnded(store, "d", "failed", "exit 1");
    expect(store.getState().agents[0]).toMatchObject({ status: "running", assignedTerminalPane: "own" });
    expect(store.getState().tasks[0].status).toBe("Failed");
  });

  it("an agent handing its pane back to the shell stops running, and runs again when it comes back", () => {
    const store = setup({ processId: 3 });
    const follow = foregroundFollower(store);
    follow({ paneId: "d", atShell: false, program: "codex" });
    follow({ paneId: "d", atShell: true });
    expect(store.getState().agents[0].status).toBe("idle");
    expect(store.getState().tasks[0].status).toBe("Needs Review");
    expect(store.getState().panes[0].status).toBe("running");
    follow({ paneId: "d", atShell: false, program: "codex" });
    expect(store.getState().agents[0]).toMatchObject({ status: "running", assignedTerminalPane: "d" });
  });

  it.each([
    ["before the typed line started its program", [] as number[]],
    ["after a program of an earlier process", [1]],
  ])("the shell in front %s ends nothing", (_, earlier) => {
    const store = setup({ oneShot: true, processId: 3 });
    const follow = foregroundFollower(store);
    for (const processId of earlier) {
      store.getState().assignPane("d", { processId });
      follow({ paneId: "d", atShell: false, program: "codex" });
    }
    store.getState().assignPane("d", { processId: 3 });
    follow({ paneId: "d", atShell: true });
    expect(store.getState().tasks[0].status).toBe("Running");
    expect(store.getState().panes[0]).toMatchObject({ oneShot: true, agentId: "a" });
  });

  it("the pane's process exiting ends the task it ran", () => {
    const store = setup({ oneShot: true, processId: 7 });
    const client = new FakeTerminals();
    const stop = startOutputPipeline(store, client);
    client.statuses.deliver({ paneId: "d", processId: 7, status: "exited" } as TerminalStatus);
    expect(store.getState().tasks[0].status).toBe("Needs Review");
    stop();
  });
});

describe("running a task again", () => {
  it("starts a director on it, so Running means a program works on it", async () => {
    resetShellKindCache();
    const store = createWorkspaceStore();
    store.setState({
      project, agents: [agent("coord", "codex", "Coordinator")],
      missions: [{ id: "m1", projectId: "p1", title: "m", userPrompt: "Use gemini to write the guide", summary: "", status: "Ready", riskLevel: "medium", createdAt: "", updatedAt: "" }],
      tasks: [task("t1", { status: "Ready", errorOutput: INTERRUPTED_NOTE, assignedAgentId: "corvane-director-gemini", commandPrompt: "do it" })],
    });
    const runs: Record<string, unknown>[] = [];
    const out = await runTask(store, async (cmd, args) => {
      if (cmd === "run_command") runs.push(args ?? {});
      return cmd === "detect_shells" ? [] : null;
    }, "t1");
    expect(out.ok).toBe(true);
    expect(runs).toHaveLength(1);
    expect(String(runs[0].command)).toMatch(/^gemini .*'do it'/);
    const s = store.getState();
    expect(s.tasks[0]).toMatchObject({ status: "Running" });
    expect(s.tasks[0]).not.toHaveProperty("errorOutput");
    expect(s.panes[0]).toMatchObject({ oneShot: true, taskId: "t1", status: "running" });
  });
});

describe("notifications", () => {
  it("counts what it lists and names tasks by their titles", () => {
    const agents = [
      agent("a", "codex", "Builder", { status: "running", currentTask: "t1" }),
      agent("b", "codex", "Builder", { status: "running" }),
      agent("c", "codex", "Builder", { status: "failed", errorState: "x" }),
    ];
    const tasks = [task("t1", { title: "Scout the project architecture", status: "Running" }), ...Array.from({ length: 7 }, (_, i) => task(`f${i}`, { status: "Failed" }))];
    const items = notificationItems(agents, tasks);
    expect(notificationCount(agents, tasks)).toBe(items.failedAgents.length + items.troubled.length);
    expect(items.troubled).toHaveLength(7);
    expect(items.running.map((a) => runningLine(a, tasks))).toEqual(["Working on Scout the project architecture", "Active session."]);
  });
});

describe("the screen shown comes back", () => {
  it.each([
    [{ view: "tasks", project }, "tasks"],
    [{ view: "settings", project: null }, "settings"],
    [{ view: "workspace", project: null }, undefined],
    [{ view: "welcome", project }, undefined],
    [{ view: "nowhere", project }, undefined],
  ])("%j gives %s", (saved, want) => {
    expect(restoredView(saved)).toBe(want);
  });

  it("with the focused and maximized panes while they exist", () => {
    const store = createWorkspaceStore();
    store.setState({ project, panes: [pane("a"), pane("b")], activePaneId: "b", maximizedPaneId: "b" });
    const snap = buildSnapshot(store.getState());
    const next = createWorkspaceStore();
    next.getState().hydratePersistedWorkspace(snap);
    expect(next.getState()).toMatchObject({ activePaneId: "b", maximizedPaneId: "b" });
    next.getState().hydratePersistedWorkspace({ ...snap, panes: [pane("a")] });
    expect(next.getState().maximizedPaneId).toBe("b");
    const fresh = createWorkspaceStore();
    fresh.getState().hydratePersistedWorkspace({ ...snap, panes: [pane("a")] });
    expect(fresh.getState().maximizedPaneId).toBeUndefined();
  });
});

describe("a pane taken up after a reload", () => {
  const bridgeWindow = globalThis as unknown as { window?: unknown };
  afterEach(() => {
    delete bridgeWindow.window;
  });

  it.each([
    ["a native side without the query", () => Promise.reject("Command get_pane_foreground not found"), "running", "Running"],
    ["the agent still in front", () => Promise.resolve({ paneId: "d", atShell: false, program: "codex" }), "running", "Running"],
    ["the shell back in front", () => Promise.resolve({ paneId: "d", atShell: true, program: "bash" }), "idle", "Needs Review"],
  ])("with %s keeps the agent %s and its task %s", async (_, answer, agentStatus, taskStatus) => {
    bridgeWindow.window = {
      __TANDREL__: { windowLabel: "main", invoke: (cmd: string) => (cmd === "get_pane_foreground" ? answer() : Promise.resolve(null)), listen: () => () => {}, window: async () => null },
    };
    const store = createWorkspaceStore();
    store.setState({
      agents: [agent("a", "codex")],
      panes: [pane("d", { agentId: "a", taskId: "t1" })],
      tasks: [task("t1", { status: "Running", assignedAgentId: "a" })],
    });
    const client = new FakeTerminals();
    client.live.add("d");
    await startPane(store, client, "d");
    expect(client.lines.size).toBe(0);
    expect(store.getState().agents[0].status).toBe(agentStatus);
    expect(store.getState().tasks[0].status).toBe(taskStatus);
  });
});

describe("a large restored workspace", () => {
  /** Sessions whose agents ran on tasks when the app closed, with panes saved before panes kept
   *  their own session: in each, three agents' panes, a second pane of the first agent, and a
   *  director's pane; the first pane of every even session outlived the page. */
  function restoredHistory(count: number) {
    const store = createWorkspaceStore();
    const tasks: Task[] = [];
    const live = new Set<string>();
    const workspaceHistory = Array.from({ length: count }, (_, i) => {
      const p = { ...project, id: `p${i}`, path: `/w/p${i}` };
      const agents = [0, 1, 2].map((k) =>
        agent(`a-${i}-${k}`, "claude", "Builder", { status: "running", sessionId: `s-${i}-${k}`, currentTask: `t-${i}-${k}`, assignedTerminalPane: `pane-${i}-${k}` }),
      );
      agents.push(agent(`director-${i}`, "codex", "Director", { status: "running", currentTask: `t-${i}-4`, assignedTerminalPane: `pane-${i}-4` }));
      const panes = [0, 1, 2].map((k) => pane(`pane-${i}-${k}`, { agentId: `a-${i}-${k}`, taskId: `t-${i}-${k}`, status: "running" }));
      panes.push(pane(`pane-${i}-3`, { agentId: `a-${i}-0`, status: "running" }));
      panes.push(pane(`pane-${i}-4`, { agentId: `director-${i}`, oneShot: true, taskId: `t-${i}-4`, status: "running" }));
      for (const k of [0, 1, 2, 4]) tasks.push(task(`t-${i}-${k}`, { status: "Running" }));
      if (i % 2 === 0) live.add(`pane-${i}-0`);
      return { project: p, summary: { name: p.name, path: p.path }, layoutCount: 5, agents, panes };
    });
    store.setState({ workspaceHistory, tasks });
    return { store, live };
  }

  it("settles every session by the same rules, in one change of the store", () => {
    const count = 1500;
    const { store, live } = restoredHistory(count);
    let changes = 0;
    const off = store.subscribe(() => (changes += 1));
    settleRestoredWorkspace(store, live);
    off();
    expect(changes).toBe(1);
    const s = store.getState();
    const tasks = new Map(s.tasks.map((t) => [t.id, t]));
    for (const i of [0, 1, 2, 750, 1498, 1499]) {
      const session = s.workspaceHistory[i];
      const panes = new Map((session.panes ?? []).map((p) => [p.id, p]));
      const agents = new Map((session.agents ?? []).map((a) => [a.id, a]));
      const survived = i % 2 === 0;
      const cases: [string, unknown, unknown][] = [
        ["the first agent's pane takes its agent's session", panes.get(`pane-${i}-0`)?.sessionId, `s-${i}-0`],
        ["the other agents' panes take theirs", [1, 2].map((k) => panes.get(`pane-${i}-${k}`)?.sessionId), [`s-${i}-1`, `s-${i}-2`]],
        ["a second pane of the first agent takes none", panes.get(`pane-${i}-3`)?.sessionId, undefined],
        ["the director's pane is a shell", [panes.get(`pane-${i}-4`)?.oneShot, panes.get(`pane-${i}-4`)?.agentId, panes.get(`pane-${i}-4`)?.taskId], [undefined, undefined, undefined]],
        ["the director stops", [agents.get(`director-${i}`)?.status, agents.get(`director-${i}`)?.currentTask], ["idle", undefined]],
        ["the director's task is interrupted", [tasks.get(`t-${i}-4`)?.status, tasks.get(`t-${i}-4`)?.errorOutput], ["Ready", INTERRUPTED_NOTE]],
        ["a task whose pane survived keeps running", tasks.get(`t-${i}-0`)?.status, survived ? "Running" : "Ready"],
        ["the other tasks are interrupted", [1, 2].map((k) => tasks.get(`t-${i}-${k}`)?.status), ["Ready", "Ready"]],
        ["the agents keep their sessions", agents.get(`a-${i}-1`)?.sessionId, `s-${i}-1`],
      ];
      for (const [what, got, want] of cases) expect(got, `session ${i}: ${what}`).toEqual(want);
    }
    expect(s.tasks.filter((t) => t.status === "Running")).toHaveLength(count / 2);
  });
});
