import { describe, expect, it } from "vitest";
import { displayName, pathKey } from "./paths";
import { buildSnapshot } from "./snapshot";
import type { Agent, Pane, Project, ProjectSummary } from "./types";
import { createWorkspaceStore, MAX_OUTPUT_CHARS, trimOutput } from "./workspaceStore";

function project(path: string, over: Partial<Project> = {}): Project {
  return {
    id: `id-${Math.random().toString(16).slice(2)}`,
    name: "unknown",
    path,
    framework: "vite",
    packageManager: "npm",
    createdAt: "2026-01-01T00:00:00.000Z",
    updatedAt: "2026-01-01T00:00:00.000Z",
    lastOpenedAt: "2026-01-01T00:00:00.000Z",
    ...over,
  };
}

function summary(path: string, name = "unknown"): ProjectSummary {
  return { name, path, framework: "vite", packageManager: "npm", languages: ["TypeScript"] };
}

describe("path keys", () => {
  it.each([
    ["  /work/App/  ", "/work/App"],
    ["C:\\Work\\shop\\", "C:/Work/shop"],
    ["/work/app///", "/work/app"],
    ["/", ""],
  ])("%j -> %j", (input, key) => expect(pathKey(input)).toBe(key));

  it("keeps case: two folders differing in case are two workspaces on Linux", () => {
    expect(pathKey("/x/App")).not.toBe(pathKey("/x/app"));
  });
});

describe("display names", () => {
  it.each([
    [{ name: "Shop", path: "/a" }, { name: "unknown", path: "/b/c" }, "Shop"],
    [{ name: "unknown", path: "C:\\Work\\shop\\" }, { name: "Unknown", path: "C:\\Work\\shop\\" }, "shop"],
    [{ name: "project", path: "/p/x" }, null, "x"],
    [{ name: " Workspace ", path: "///" }, { name: "", path: "\\\\" }, "Workspace"],
    [{ name: "unknown", path: "/p/real" }, { name: "Scanned", path: "/p/real" }, "Scanned"],
  ])("%j with %j -> %s", (p, s, expected) => expect(displayName(p, s)).toBe(expected));
});

describe("opening workspaces", () => {
  it("the same folder opened twice (trailing slash) keeps the first project id and creation time", () => {
    const store = createWorkspaceStore();
    const first = project("/work/App/", { createdAt: "2026-01-01T00:00:00.000Z" });
    store.getState().openWorkspaceSession(first, summary("/work/App/"));
    const second = project("/work/App", { createdAt: "2026-02-02T00:00:00.000Z", lastOpenedAt: "2026-02-02T00:00:00.000Z" });
    store.getState().openWorkspaceSession(second, summary("/work/App", "Renamed"));
    const s = store.getState();
    expect(s.workspaceHistory).toHaveLength(1);
    expect(s.project?.id).toBe(first.id);
    expect(s.project?.createdAt).toBe("2026-01-01T00:00:00.000Z");
    expect(s.project?.lastOpenedAt).toBe("2026-02-02T00:00:00.000Z");
    expect(s.project?.path).toBe("/work/App");
    expect(s.project?.name).toBe("Renamed");
    expect(s.projectSummary?.name).toBe("Renamed");
  });

  it("folders that differ only in case stay separate workspaces with their own ids", () => {
    const store = createWorkspaceStore();
    const a = project("/work/App");
    const b = project("/work/app");
    store.getState().openWorkspaceSession(a, summary("/work/App"));
    store.getState().openWorkspaceSession(b, summary("/work/app"));
    const s = store.getState();
    expect(s.workspaceHistory.map((h) => h.project.id)).toEqual([b.id, a.id]);
  });

  it("a new folder goes to the roster builder with the default roster of six", () => {
    const store = createWorkspaceStore();
    const p = project("/w/new");
    store.getState().openWorkspaceSession(p, summary("/w/new"), 6);
    const s = store.getState();
    expect(s.view).toBe("layout");
    expect(s.layoutCount).toBe(6);
    expect(s.panes).toEqual([]);
    expect(s.agents.map((a) => [a.name, a.role])).toEqual([
      ["Coordinator", "Coordinator"],
      ["Builder 1", "Builder"],
      ["Builder 2", "Builder"],
      ["Tester 3", "Tester"],
      ["Reviewer 4", "Reviewer"],
      ["Scout 5", "Scout"],
    ]);
    expect(s.agents.every((a) => a.projectId === p.id && a.cliType === "codex" && a.enabled && a.status === "idle")).toBe(true);
  });

  it("a 21st workspace drops the least recently opened one", () => {
    const store = createWorkspaceStore();
    const opened: Project[] = [];
    for (let i = 0; i < 21; i++) {
      const p = project(`/w/p${i}`);
      opened.push(p);
      store.getState().openWorkspaceSession(p, summary(`/w/p${i}`));
    }
    const ids = store.getState().workspaceHistory.map((h) => h.project.id);
    expect(ids).toHaveLength(20);
    expect(ids[0]).toBe(opened[20].id);
    expect(ids).not.toContain(opened[0].id);
  });

  it("switching keeps each workspace's panes and agents, and an unknown id changes nothing", () => {
    const store = createWorkspaceStore();
    const a = project("/w/a");
    const b = project("/w/b");
    store.getState().openWorkspaceSession(a, summary("/w/a"));
    store.getState().bootstrapWorkspace(a.id, 2, "/w/a");
    const panesA = store.getState().panes;
    store.getState().openWorkspaceSession(b, summary("/w/b"));
    store.getState().bootstrapWorkspace(b.id, 3, "/w/b");
    store.getState().switchWorkspace(a.id);
    expect(store.getState().panes.map((p) => p.id)).toEqual(panesA.map((p) => p.id));
    expect(store.getState().view).toBe("workspace");
    const before = store.getState();
    store.getState().switchWorkspace("nope");
    expect(store.getState()).toBe(before);
    store.getState().switchWorkspace(b.id);
    expect(store.getState().panes).toHaveLength(3);
  });

  it("removing the last workspace returns to the open screen with nothing left", () => {
    const store = createWorkspaceStore();
    const a = project("/w/a");
    store.getState().openWorkspaceSession(a, summary("/w/a"));
    store.getState().bootstrapWorkspace(a.id, 2, "/w/a");
    store.getState().removeWorkspace(a.id);
    const s = store.getState();
    expect([s.view, s.project, s.workspaceHistory.length, s.panes.length, s.agents.length]).toEqual(["open", null, 0, 0, 0]);
  });

  it("rename trims, ignores empty names and renames the current project", () => {
    const store = createWorkspaceStore();
    const a = project("/w/a");
    store.getState().openWorkspaceSession(a, summary("/w/a"));
    store.getState().renameWorkspace(a.id, "   ");
    expect(store.getState().project?.name).toBe("a");
    store.getState().renameWorkspace(a.id, "  Shop ");
    expect(store.getState().project?.name).toBe("Shop");
    expect(store.getState().projectSummary?.name).toBe("Shop");
    expect(store.getState().workspaceHistory[0].project.name).toBe("Shop");
  });
});

describe("panes", () => {
  it("bootstrap gives pane k to the k-th enabled agent and names the rest Pane k+1", () => {
    const store = createWorkspaceStore();
    const a = project("/w/a");
    store.getState().openWorkspaceSession(a, summary("/w/a"));
    const agents = store.getState().agents.map((ag, i) => ({ ...ag, enabled: i !== 1 }));
    store.getState().setAgents(agents.slice(0, 3));
    store.getState().bootstrapWorkspace(a.id, 4, "/w/a");
    const s = store.getState();
    expect(s.panes.map((p) => p.title)).toEqual(["Coordinator", "Builder 2", "Pane 3", "Pane 4"]);
    expect(s.panes[1].agentId).toBe(agents[2].id);
    expect(s.agents[2].assignedTerminalPane).toBe(s.panes[1].id);
    expect("assignedTerminalPane" in s.agents[1]).toBe(false);
    expect(s.activePaneId).toBe(s.panes[0].id);
    expect(s.workspaceHistory[0].panes).toBe(s.panes);
  });

  it.each([
    ["addPaneAfter", 0, 1],
    ["addPaneBelow", 0, 2],
    ["addPaneBelow", 2, 3],
    ["addPaneAfter", -1, 1],
  ] as const)("%s of pane %i inserts at %i", (action, from, at) => {
    const store = createWorkspaceStore();
    for (let i = 0; i < 3; i++) store.getState().createPane("/w", `P${i}`);
    const ids = store.getState().panes.map((p) => p.id);
    store.getState()[action](from < 0 ? "missing" : ids[from]);
    const panes = store.getState().panes;
    expect(panes).toHaveLength(4);
    expect(panes[at].title).toBe("Pane 4");
    expect(panes[at].status).toBe("idle");
  });

  it("adding next to a pane with no panes changes nothing", () => {
    const store = createWorkspaceStore();
    const before = store.getState();
    store.getState().addPaneAfter("x");
    store.getState().addPaneBelow("x");
    expect(store.getState()).toBe(before);
  });

  it("removing a pane frees its agent and its output", () => {
    const store = createWorkspaceStore();
    const a = project("/w/a");
    store.getState().openWorkspaceSession(a, summary("/w/a"));
    store.getState().bootstrapWorkspace(a.id, 2, "/w/a");
    const pane = store.getState().panes[0];
    store.getState().updateAgent(pane.agentId!, { status: "running", currentTask: "t1" });
    store.getState().appendTerminalOutput(pane.id, "hello");
    store.getState().setMaximizedPane(pane.id);
    store.getState().removePane(pane.id);
    const s = store.getState();
    const agent = s.agents.find((ag) => ag.id === pane.agentId)!;
    expect(agent.status).toBe("idle");
    expect("currentTask" in agent || "assignedTerminalPane" in agent).toBe(false);
    expect(s.terminalOutput[pane.id]).toBeUndefined();
    expect(s.maximizedPaneId).toBeUndefined();
    expect(s.activePaneId).toBeUndefined();
  });
});

describe("output trimming", () => {
  it.each([
    ["one chunk of 600000", ["x".repeat(600000)], 1, MAX_OUTPUT_CHARS],
    ["1001 one-character chunks", Array.from({ length: 1001 }, (_, i) => String(i % 10)), 1000, 1000],
    ["a chunk that only partly fits", ["a".repeat(100), "b".repeat(MAX_OUTPUT_CHARS - 10)], 2, MAX_OUTPUT_CHARS],
    ["exactly the limit", ["a".repeat(MAX_OUTPUT_CHARS / 2), "b".repeat(MAX_OUTPUT_CHARS / 2)], 2, MAX_OUTPUT_CHARS],
  ])("%s", (_name, chunks, count, chars) => {
    const kept = trimOutput(chunks);
    expect(kept).toHaveLength(count);
    expect(kept.join("").length).toBe(chars);
    expect(chunks.join("").endsWith(kept.join(""))).toBe(true);
  });

  it("counts UTF-16 code units", () => {
    const emoji = "\u{1F600}"; // two code units
    const kept = trimOutput([emoji.repeat(MAX_OUTPUT_CHARS)]);
    expect(kept[0].length).toBe(MAX_OUTPUT_CHARS);
  });
});

describe("snapshot and restore", () => {
  function running(): { panes: Pane[]; agents: Agent[]; store: ReturnType<typeof createWorkspaceStore> } {
    const store = createWorkspaceStore();
    const a = project("/w/a");
    store.getState().openWorkspaceSession(a, summary("/w/a"));
    store.getState().bootstrapWorkspace(a.id, 2, "/w/a");
    for (const [i, pane] of store.getState().panes.entries()) {
      store.getState().assignPane(pane.id, { status: "running", processId: i + 1 });
      store.getState().updateAgent(pane.agentId!, { status: "running", currentTask: "t" });
    }
    store.getState().updateAgent(store.getState().agents[5].id, { status: "failed", errorState: "boom" });
    store.getState().openWorkspaceSession(project("/w/b"), summary("/w/b"));
    store.getState().switchWorkspace(a.id);
    return { panes: store.getState().panes, agents: store.getState().agents, store };
  }

  it("has exactly the sixteen members (and the focused pane) and applies the rest rule everywhere", () => {
    const { store } = running();
    store.getState().updateProviderAccount("codex-primary", { env: { OPENAI_API_KEY: "sk-secret" } });
    const snap = buildSnapshot(store.getState());
    expect(Object.keys(snap).sort()).toEqual(
      ["activePaneId", "agents", "layoutCount", "missions", "panes", "previewDraftUrl", "previewUrl", "project", "projectSummary", "promptHistory",
        "rightDockTab", "settings", "tasks", "terminalLayout", "view", "workspaceHistory"].sort(),
    );
    const allPanes = [...snap.panes, ...snap.workspaceHistory.flatMap((h) => h.panes ?? [])];
    const allAgents = [...snap.agents, ...snap.workspaceHistory.flatMap((h) => h.agents ?? [])];
    expect(allPanes.length).toBeGreaterThan(2);
    expect(allPanes.every((p) => p.status === "idle" && !("processId" in p))).toBe(true);
    expect(allAgents.filter((a) => a.status === "running")).toEqual([]);
    expect(allAgents.some((a) => "currentTask" in a || "assignedTerminalPane" in a)).toBe(false);
    expect(snap.agents[5].errorState).toBe("boom");
    expect(JSON.stringify(snap)).not.toContain("sk-secret");
    expect(snap.settings.providerAccounts[0].env).toEqual({ OPENAI_API_KEY: "" });
  });

  it("restores at rest on the welcome screen", () => {
    const { store } = running();
    const stored = JSON.parse(JSON.stringify(buildSnapshot(store.getState())));
    const fresh = createWorkspaceStore();
    expect(fresh.getState().hydratePersistedWorkspace(stored)).toBe(true);
    const s = fresh.getState();
    expect(s.view).toBe("welcome");
    expect(s.project?.id).toBe(store.getState().project?.id);
    expect(s.panes.map((p) => p.status)).toEqual(["idle", "idle"]);
    expect(s.workspaceHistory).toHaveLength(2);
  });

  it.each([
    ["not an object", "text", false],
    ["a list", [], false],
    ["an object without project or history", { view: "tasks" }, false],
    ["a bare history", { workspaceHistory: [] }, true],
  ])("a stored value that is %s restores: %s", (_n, value, restores) => {
    const store = createWorkspaceStore();
    expect(store.getState().hydratePersistedWorkspace(value)).toBe(restores);
  });

  it.each([
    ["panes not a list", { project: null, panes: "x" }],
    ["history entry not an object", { workspaceHistory: [3] }],
    ["settings not an object", { project: null, settings: [] }],
    ["providerAccounts not a list", { project: null, settings: { providerAccounts: {} } }],
  ])("a value with %s throws and changes nothing", (_n, value) => {
    const store = createWorkspaceStore();
    const before = store.getState();
    expect(() => store.getState().hydratePersistedWorkspace(value)).toThrow();
    expect(store.getState()).toBe(before);
  });

  it("settings fall back member by member", () => {
    const store = createWorkspaceStore();
    store.getState().hydratePersistedWorkspace({
      project: null,
      previewUrl: "http://localhost:3000",
      settings: {
        terminalFontSize: 14,
        providerAccounts: null,
        enabledSkillPaths: null,
        notificationTypes: { completed: false },
        notificationRoles: { scout: true },
      },
    });
    const s = store.getState();
    expect(s.settings.terminalFontSize).toBe(14);
    expect(s.settings.providerAccounts.map((a) => a.id)).toEqual(["codex-primary", "claude-primary"]);
    expect(s.settings.enabledSkillPaths).toEqual([]);
    expect(s.settings.notificationTypes).toEqual({ completed: false, needsInput: true, errors: true, informational: false });
    expect(s.settings.notificationRoles.scout).toBe(true);
    expect(s.settings.notificationRoles.coordinator).toBe(true);
    expect(s.previewDraftUrl).toBe("http://localhost:3000");
  });
});
