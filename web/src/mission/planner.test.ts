import { describe, expect, it } from "vitest";
import { createWorkspaceStore } from "../store/workspaceStore";
import type { Agent, Pane, Project } from "../store/types";
import { resetShellKindCache } from "../agents/launch";
import { dispatchGoal, NO_PROJECT_MESSAGE } from "./dispatch";
import { chooseDirector, directorPane, directorPrompt, directorTool, missionTitle, planMission, activeMission } from "./planner";

describe("mission title", () => {
  const long = "a".repeat(100);
  it.each([
    ["use Claude to add a settings page. Then polish it.", "use Claude to add a settings page"],
    [long, "a".repeat(72)],
    // Whole characters only: a cut inside an emoji would store half of it.
    ["a".repeat(71) + "😀" + "b", "a".repeat(71) + "😀"],
    ["a".repeat(71) + "👍🏽x", "a".repeat(71) + "👍🏽"],
    ["é".normalize("NFD").repeat(80), "é".normalize("NFD").repeat(72)],
    [".starts with a dot", "New mission"],
    ["Ship it! now", "Ship it"],
    ["why? because", "why"],
    ["", "New mission"],
  ])("%j gives %j", (goal, title) => expect(missionTitle(goal)).toBe(title));
});

describe("director tool", () => {
  it.each([
    ["use Claude to add a settings page. Then polish it.", "claude"],
    ["ask claudette", "claude"],
    ["anthropic's model", "claude"],
    ["use Gemini for docs", "gemini"],
    ["geminis", "codex"],
    ["use opencode", "opencode"],
    ["with open code", "opencode"],
    ["open codex app", "codex"],
    ["let aider do it", "aider"],
    ["a custom tool", "custom"],
    ["nothing named", "codex"],
    ["gemini and claude", "claude"],
  ])("%j picks %s", (goal, tool) => expect(directorTool(goal)).toBe(tool));
});

function agent(id: string, cliType: Agent["cliType"], role: string, extra: Partial<Agent> = {}): Agent {
  return {
    id, projectId: "p", name: id, role, cliType, command: cliType, commandTemplate: "", systemPrompt: "",
    maxInstances: 1, autoApprove: false, enabled: true, status: "idle", ...extra,
  };
}

describe("director choice", () => {
  const roster = [
    agent("b1", "codex", "Builder"),
    agent("c0", "codex", "Coordinator", { enabled: false }),
    agent("c1", "codex", "Coordinator"),
    agent("k1", "claude", "Builder"),
  ];
  it("prefers an enabled coordinator of the tool, then any enabled agent of it", () => {
    expect(chooseDirector("codex", roster, "p")).toEqual({ agent: roster[2], inRoster: true });
    expect(chooseDirector("claude", roster, "p")).toEqual({ agent: roster[3], inRoster: true });
  });
  it("makes a stand-alone director outside the roster", () => {
    const d = chooseDirector("gemini", roster, "p");
    expect(d.inRoster).toBe(false);
    expect(d.agent).toMatchObject({ id: "corvane-director-gemini", name: "Gemini", role: "Coordinator", cliType: "gemini", command: "gemini", projectId: "p" });
    expect(d.agent.commandTemplate).toContain("{{prompt}}");
  });
  it.each([
    [[agent("x", "aider", "Coordinator", { command: "my-aider" }), agent("y", "codex", "Builder")], "my-aider"],
    [[agent("y", "codex", "Builder", { command: "codex-wrap" })], "codex-wrap"],
    [[], "codex"],
  ])("a custom director takes the command of the roster's coordinator or first agent", (agents, command) => {
    const d = chooseDirector("custom", agents as Agent[], "p");
    expect(d.agent.name).toBe("Custom");
    expect(d.agent.command).toBe(command);
  });
});

describe("director pane", () => {
  const pane = (id: string, status: Pane["status"], agentId?: string): Pane => ({
    id, workspaceId: "main", tabId: "main-build", title: id, cwd: "/p", shell: "", status, ...(agentId ? { agentId } : {}),
  });
  it.each([
    [[pane("a", "running"), pane("b", "idle", "other"), pane("c", "exited")], "c"],
    [[pane("a", "idle", "dir"), pane("b", "idle")], "a"],
    [[pane("a", "running", "dir")], undefined],
    [[], undefined],
  ])("picks the first free pane", (panes, id) => expect(directorPane(panes as Pane[], "dir")?.id).toBe(id));
});

describe("director prompt", () => {
  const project = { name: "shop", path: "/w/shop", framework: "", packageManager: "" };
  it("says unknown and not scanned without a scan", () => {
    const text = directorPrompt({ project, scan: null, tool: "codex", goal: "Add a cart", taskTitles: ["One", "Two"] });
    expect(text.split("\n")).toEqual([
      "You are the Corvane coordinator director running in shop.",
      "Director CLI: codex.",
      "Project path: /w/shop.",
      "Framework: unknown.",
      "Package manager: unknown.",
      "Languages: unknown.",
      "Important files: not scanned.",
      "",
      "User goal:",
      "Add a cart",
      "",
      "Initial mission tasks:",
      "1. One",
      "2. Two",
      "",
      "Coordinate the work across the available AI terminals. Gather missing context first, launch or instruct specialist agents when useful, keep tasks scoped, and report blockers and verification clearly.",
    ]);
    expect(planMission("Add a cart", null).tasks[0].relatedFiles).toEqual([]);
  });
  it("takes the scan's facts, the first 8 important files, and the project's where the scan has none", () => {
    const files = Array.from({ length: 10 }, (_, i) => `f${i}.ts`);
    const scan = { name: "shop", path: "/w/shop", framework: "", packageManager: "pnpm", languages: ["TypeScript", "CSS"], importantFiles: files };
    const text = directorPrompt({ project: { ...project, framework: "vite" }, scan, tool: "claude", goal: "g", taskTitles: [] });
    expect(text).toContain("\nFramework: vite.\nPackage manager: pnpm.\nLanguages: TypeScript, CSS.\n");
    expect(text).toContain(`Important files: ${files.slice(0, 8).join(", ")}.`);
    expect(planMission("g", scan).tasks[0].relatedFiles).toEqual(files.slice(0, 5));
  });
});

describe("plan", () => {
  it("has the five tasks in order, the goal as the feature task", () => {
    const plan = planMission("Add a cart. Fast.", null);
    expect(plan.title).toBe("Add a cart");
    expect(plan.tasks.map((t) => [t.type, t.priority])).toEqual([
      ["research", "high"], ["feature", "high"], ["design", "medium"], ["test", "high"], ["review", "high"],
    ]);
    expect(plan.tasks[1].description).toBe("Add a cart. Fast.");
  });
  it("shows the active mission, else the newest", () => {
    const m = (id: string, createdAt: string) => ({ id, createdAt }) as never;
    const list = [m("a", "2026-01-01T00:00:00.000Z"), m("b", "2026-02-01T00:00:00.000Z")];
    expect(activeMission(list, "a")?.id).toBe("a");
    expect(activeMission(list, "gone")?.id).toBe("b");
    expect(activeMission([], undefined)).toBeUndefined();
  });
});

describe("dispatch", () => {
  const project: Project = {
    id: "p1", name: "shop", path: "/w/shop", framework: "", packageManager: "",
    createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z", lastOpenedAt: "2026-01-01T00:00:00.000Z",
  };

  function setup(agents: Agent[], runError?: string) {
    resetShellKindCache();
    const store = createWorkspaceStore();
    store.setState({ project, projectSummary: { name: "shop", path: "/w/shop" }, agents, view: "tasks" });
    const calls: { cmd: string; args?: Record<string, unknown>; runningAtCall?: boolean }[] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      const pane = store.getState().panes.find((p) => p.id === args?.paneId);
      calls.push({ cmd, args, runningAtCall: pane?.status === "running" });
      if (cmd === "detect_shells") return [];
      if (cmd === "run_command" && runError) throw runError;
      return null;
    };
    return { store, calls, invoke };
  }

  it("records the mission, takes a pane for a stand-alone director and starts it once", async () => {
    const { store, calls, invoke } = setup([agent("c1", "codex", "Coordinator", { projectId: "p1" })]);
    const out = await dispatchGoal(store, invoke, "  use Gemini to write docs. Quickly  ");
    expect(out).toMatchObject({ ok: true, directorId: "corvane-director-gemini" });
    if (!out.ok) return;
    expect(out.reply).toBe("Gemini is directing this mission through gemini. I created 5 tasks and launched the director terminal.");
    const s = store.getState();
    expect(s.view).toBe("workspace");
    expect(s.activeMissionId).toBe(out.missionId);
    expect(s.missions[0]).toMatchObject({ title: "use Gemini to write docs", status: "Ready", riskLevel: "medium",
      summary: "Corvane coordinator mission for shop: use Gemini to write docs. Quickly" });
    const tasks = s.tasks.filter((t) => t.missionId === out.missionId);
    expect(tasks.map((t) => t.status)).toEqual(["Running", "Backlog", "Backlog", "Backlog", "Backlog"]);
    expect(tasks[0]).toMatchObject({ assignedAgentId: "corvane-director-gemini" });
    expect(tasks[0].commandPrompt).toContain("Director CLI: gemini.");
    expect(s.panes).toHaveLength(1);
    expect(s.panes[0]).toMatchObject({ id: out.paneId, title: "Gemini Director", cwd: "/w/shop", status: "running", agentId: "corvane-director-gemini", taskId: tasks[0].id });
    expect(s.agents.find((a) => a.id === "corvane-director-gemini")).toBeUndefined();
    expect(s.promptHistory[0]).toMatchObject({ source: "commander", prompt: "use Gemini to write docs. Quickly", target: "Gemini Director" });
    const runs = calls.filter((c) => c.cmd === "run_command");
    expect(runs).toHaveLength(1);
    expect(runs[0].runningAtCall).toBe(true);
    expect(runs[0].args).toEqual({ paneId: out.paneId, command: expect.stringContaining("gemini"), cwd: "/w/shop" });
  });

  it("puts a roster director to work in a free pane; a second dispatch meanwhile picks another pane", async () => {
    const { store, invoke } = setup([agent("c1", "codex", "Coordinator", { projectId: "p1" })]);
    store.getState().createPane("/w/shop", "Pane 1");
    const [a, b] = await Promise.all([dispatchGoal(store, invoke, "build it"), dispatchGoal(store, invoke, "test it")]);
    expect(a.ok && b.ok).toBe(true);
    if (!a.ok || !b.ok) return;
    expect(a.paneId).not.toBe(b.paneId);
    expect(store.getState().agents[0]).toMatchObject({ status: "running", assignedTerminalPane: b.paneId });
  });

  it.each([
    ["a stand-alone director", [] as Agent[]],
    ["a roster director", [agent("c1", "codex", "Coordinator", { projectId: "p1" })]],
  ])("keeps the mission when the launch of %s fails, but nothing claims to run", async (_, roster) => {
    const { store, invoke } = setup(roster, "Working directory does not exist: /w/shop");
    const out = await dispatchGoal(store, invoke, "do it");
    const message = "Working directory does not exist: /w/shop";
    expect(out).toEqual({ ok: false, error: message, reply: `I could not launch the director: ${message}` });
    const s = store.getState();
    expect(s.missions).toHaveLength(1);
    expect(s.panes[0].status).toBe("failed");
    expect(s.panes[0].taskId).toBeUndefined();
    expect(s.terminalOutput[s.panes[0].id]?.join("")).toContain(message);
    const first = s.tasks.find((t) => t.title === "Scout the project architecture")!;
    expect(first.status).toBe("Backlog");
    expect(first).not.toHaveProperty("startedAt");
    expect(first).not.toHaveProperty("assignedAgentId");
    for (const a of s.agents) {
      expect(a).toMatchObject({ status: "failed", errorState: message });
      expect(a).not.toHaveProperty("currentTask");
    }
  });

  it("refuses without a project", async () => {
    const { store, invoke } = setup([]);
    store.setState({ project: null });
    expect(await dispatchGoal(store, invoke, "do it")).toEqual({ ok: false, error: NO_PROJECT_MESSAGE });
  });
});
