// What the board and the roster say follows the programs that really run. One rule serves the
// end of a program while the app runs (its process exits, or it hands the pane back to the
// shell) and the start of the app (a program that did not survive the last run is gone): the
// task it worked on leaves "Running", its agent stops running, and a director's pane goes back
// to being a plain shell, so nothing is started or resumed for a program that has ended.
import type { Agent, Pane, Task } from "../store/types";
import { nowIso } from "../lib/ids";
import type { WorkspaceData, WorkspaceStoreApi } from "../store/workspaceStore";

/** How a pane's program ended: by itself, with a failure, or with the app that ran it. */
export type ProgramEnd = "exited" | "failed" | "interrupted";

export const INTERRUPTED_NOTE = "Interrupted: its director stopped when Tandrel closed. Run it again to continue.";

/** Every pane the store knows, once each: the current workspace's and those of other sessions. */
export function allPanes(state: Pick<WorkspaceData, "panes" | "workspaceHistory">): Pane[] {
  const seen = new Map<string, Pane>();
  for (const p of state.panes) seen.set(p.id, p);
  for (const h of state.workspaceHistory) for (const p of h.panes ?? []) if (!seen.has(p.id)) seen.set(p.id, p);
  return [...seen.values()];
}

function findPane(state: WorkspaceData, paneId: string): Pane | undefined {
  return allPanes(state).find((p) => p.id === paneId);
}

function findAgent(state: WorkspaceData, agentId: string): Agent | undefined {
  return state.agents.find((a) => a.id === agentId) ?? state.workspaceHistory.flatMap((h) => h.agents ?? []).find((a) => a.id === agentId);
}

/** The status a running task takes when the program working on it ends. */
export function taskAfterEnd(end: ProgramEnd, message?: string): Partial<Task> {
  switch (end) {
    case "exited":
      return { status: "Needs Review" };
    case "failed":
      return { status: "Failed", errorOutput: message || "The director failed." };
    case "interrupted":
      return { status: "Ready", errorOutput: INTERRUPTED_NOTE };
  }
}

/**
 * The program of `paneId` has ended. The pane itself (its shell, its process) is the output
 * pipeline's; this settles what depended on the program: the task, the agent, a director's pane.
 */
export function programEnded(store: WorkspaceStoreApi, paneId: string, end: ProgramEnd, message?: string): void {
  const state = store.getState();
  const pane = findPane(state, paneId);
  if (!pane) return;
  const task = pane.taskId ? state.tasks.find((t) => t.id === pane.taskId) : undefined;
  if (task && task.status === "Running") state.updateTask(task.id, taskAfterEnd(end, message));
  if (pane.oneShot) {
    // A director runs once: its pane is a shell from now on and is never started as the agent.
    store.getState().assignPane(pane.id, { oneShot: undefined, agentId: undefined, taskId: undefined });
  } else if (task) {
    store.getState().assignPane(pane.id, { taskId: undefined });
  }
  if (!pane.agentId) return;
  const agent = findAgent(store.getState(), pane.agentId);
  if (!agent) return;
  // The agent may still run in its own pane (a director is often the Coordinator itself).
  if (agent.assignedTerminalPane !== undefined && agent.assignedTerminalPane !== pane.id) return;
  const own = allPanes(store.getState()).find((p) => p.id !== pane.id && p.agentId === agent.id && !p.oneShot && p.status === "running");
  if (own) {
    store.getState().updateAgent(agent.id, { status: "running", assignedTerminalPane: own.id, currentTask: undefined });
  } else if (end === "failed") {
    store.getState().updateAgent(agent.id, { status: "failed", errorState: message || "Terminal process failed", currentTask: undefined, assignedTerminalPane: undefined });
  } else {
    store.getState().updateAgent(agent.id, { status: agent.status === "failed" ? "failed" : "idle", currentTask: undefined, assignedTerminalPane: undefined });
  }
}

/** A pane's foreground as the native side tells it: its shell, or another program. */
export interface PaneForeground {
  paneId: string;
  atShell: boolean;
  program?: string;
}

export function isPaneForeground(value: unknown): value is PaneForeground {
  const v = value as Partial<PaneForeground> | null;
  return typeof v?.paneId === "string" && typeof v.atShell === "boolean";
}

/**
 * Follows panes' foregrounds: an agent's pane changing hands between the agent's program and
 * the shell it was typed into. The shell is in front before the typed line starts its program
 * too, so the shell coming back ends a program only once that pane's process was seen running
 * one.
 */
export function foregroundFollower(store: WorkspaceStoreApi): (fg: PaneForeground) => void {
  /** Per pane, the process that was seen running a program in front of its shell. */
  const seen = new Map<string, number | undefined>();
  return (fg) => {
    const state = store.getState();
    const pane = findPane(state, fg.paneId);
    if (!pane?.agentId || pane.status !== "running") return;
    if (fg.atShell) {
      if (!seen.has(pane.id) || seen.get(pane.id) !== pane.processId) return;
      seen.delete(pane.id);
      programEnded(store, pane.id, "exited");
      return;
    }
    seen.set(pane.id, pane.processId);
    const agent = findAgent(state, pane.agentId);
    if (agent && agent.status !== "running" && !pane.oneShot) {
      state.updateAgent(agent.id, { status: "running", assignedTerminalPane: pane.id, errorState: undefined });
    }
  };
}

/**
 * After the saved workspace is restored: `live` holds the panes whose processes outlived the
 * page (a reload keeps them; a new start of the app has none). Directors and tasks whose
 * program is gone end as interrupted; a session is kept by one pane only; a pane saved before
 * panes kept their own session takes its agent's, if no other pane has it.
 */
export function settleRestoredWorkspace(store: WorkspaceStoreApi, live: ReadonlySet<string>): void {
  // Worked out on the data, and handed to the store as one change: a restored workspace can
  // hold tens of thousands of panes and tasks, and a change per pane would have every listener
  // (the screens, the save) look at all of it once per pane, with the window waiting.
  const before = store.getState();
  let state: Settling = { panes: before.panes, workspaceHistory: before.workspaceHistory, tasks: before.tasks, agents: before.agents };
  state = endInterruptedDirectors(state, live);
  state = interruptOrphanTasks(state, live);
  state = settleSessions(state, live);
  const changed: Partial<Settling> = {};
  for (const key of ["panes", "workspaceHistory", "tasks", "agents"] as const) {
    if (state[key] !== before[key]) (changed as Record<string, unknown>)[key] = state[key];
  }
  if (Object.keys(changed).length > 0) store.setState(changed);
}

type Settling = Pick<WorkspaceData, "panes" | "workspaceHistory" | "tasks" | "agents">;

/** `base` with `patch` laid over it, a key whose value is undefined removed (as the store's
 *  actions do). */
function merged<T extends object>(base: T, patch: Partial<T>): T {
  const next: Record<string, unknown> = { ...base, ...patch };
  for (const [k, v] of Object.entries(patch)) if (v === undefined) delete next[k];
  return next as T;
}

/** Every copy of each patched pane changed, in the current panes and in the sessions'. */
function withPanePatches(state: Settling, patches: ReadonlyMap<string, Partial<Pane>>): Settling {
  if (patches.size === 0) return state;
  const apply = (panes: Pane[]): Pane[] => {
    if (!panes.some((p) => patches.has(p.id))) return panes;
    return panes.map((p) => {
      const patch = patches.get(p.id);
      return patch ? merged(p, patch) : p;
    });
  };
  const workspaceHistory = state.workspaceHistory.map((h) => {
    if (!h.panes) return h;
    const panes = apply(h.panes);
    return panes === h.panes ? h : { ...h, panes };
  });
  return { ...state, panes: apply(state.panes), workspaceHistory };
}

/** Every copy of each agent changed by its patches, in order. */
function withAgentPatches(state: Settling, patches: ReadonlyMap<string, Partial<Agent>[]>): Settling {
  if (patches.size === 0) return state;
  const apply = (agents: Agent[]): Agent[] => {
    if (!agents.some((a) => patches.has(a.id))) return agents;
    return agents.map((a) => (patches.get(a.id) ?? []).reduce<Agent>((next, patch) => merged(next, patch), a));
  };
  const workspaceHistory = state.workspaceHistory.map((h) => {
    if (!h.agents) return h;
    const agents = apply(h.agents);
    return agents === h.agents ? h : { ...h, agents };
  });
  return { ...state, agents: apply(state.agents), workspaceHistory };
}

/** The first copy of each agent the store knows, as findAgent finds it. */
function agentsById(state: Settling): Map<string, Agent> {
  const byId = new Map<string, Agent>();
  for (const a of state.agents) if (!byId.has(a.id)) byId.set(a.id, a);
  for (const h of state.workspaceHistory) for (const a of h.agents ?? []) if (!byId.has(a.id)) byId.set(a.id, a);
  return byId;
}

/** A director whose process did not survive ended as programEnded ends it, "interrupted". */
function endInterruptedDirectors(state: Settling, live: ReadonlySet<string>): Settling {
  const panes = allPanes(state);
  const ended = panes.filter((p) => p.oneShot && !live.has(p.id));
  if (ended.length === 0) return state;
  const tasks = new Map(state.tasks.map((t) => [t.id, t] as const));
  const taskPatches = new Map<string, Partial<Task>>();
  const panePatches = new Map<string, Partial<Pane>>();
  const agentPatches = new Map<string, Partial<Agent>[]>();
  const agents = agentsById(state);
  // The agent's own running pane, a director's excepted: those are never where it runs.
  const ownPanes = new Map<string, Pane[]>();
  for (const p of panes) {
    if (!p.agentId || p.oneShot || p.status !== "running") continue;
    ownPanes.set(p.agentId, [...(ownPanes.get(p.agentId) ?? []), p]);
  }
  for (const pane of ended) {
    const task = pane.taskId ? tasks.get(pane.taskId) : undefined;
    if (task && task.status === "Running") {
      const patch = taskAfterEnd("interrupted");
      taskPatches.set(task.id, patch);
      tasks.set(task.id, { ...task, ...patch });
    }
    panePatches.set(pane.id, { oneShot: undefined, agentId: undefined, taskId: undefined });
    if (!pane.agentId) continue;
    const agent = agents.get(pane.agentId);
    if (!agent) continue;
    if (agent.assignedTerminalPane !== undefined && agent.assignedTerminalPane !== pane.id) continue;
    const own = ownPanes.get(agent.id)?.find((p) => p.id !== pane.id);
    const patch: Partial<Agent> = own
      ? { status: "running", assignedTerminalPane: own.id, currentTask: undefined }
      : { status: agent.status === "failed" ? "failed" : "idle", currentTask: undefined, assignedTerminalPane: undefined };
    agentPatches.set(agent.id, [...(agentPatches.get(agent.id) ?? []), patch]);
    agents.set(agent.id, merged(agent, patch));
  }
  const now = nowIso();
  const next = withAgentPatches(withPanePatches(state, panePatches), agentPatches);
  const changedTasks = next.tasks.map((t) => {
    const patch = taskPatches.get(t.id);
    return patch ? merged(t, { ...patch, updatedAt: now }) : t;
  });
  return taskPatches.size > 0 ? { ...next, tasks: changedTasks } : next;
}

/** A running task no live pane works on is interrupted. */
function interruptOrphanTasks(state: Settling, live: ReadonlySet<string>): Settling {
  const worked = new Set<string>();
  for (const p of allPanes(state)) if (p.taskId !== undefined && live.has(p.id)) worked.add(p.taskId);
  const patch = { ...taskAfterEnd("interrupted"), updatedAt: nowIso() };
  let any = false;
  const tasks = state.tasks.map((t) => {
    if (t.status !== "Running" || worked.has(t.id)) return t;
    any = true;
    return merged(t, patch);
  });
  return any ? { ...state, tasks } : state;
}

/** A session is kept by one pane only, live panes first; a pane saved before panes kept their
 *  own session takes its agent's, if no pane holds that one. */
function settleSessions(state: Settling, live: ReadonlySet<string>): Settling {
  const panes = allPanes(state);
  const held = new Set<string>();
  for (const p of panes) if (p.sessionId !== undefined) held.add(p.sessionId);
  const agents = agentsById(state);
  const holders = new Map<string, string>();
  const patches = new Map<string, Partial<Pane>>();
  const ordered = [...panes].sort((a, b) => Number(live.has(b.id)) - Number(live.has(a.id)));
  for (const pane of ordered) {
    if (pane.oneShot) continue;
    let session = pane.sessionId;
    if (session === undefined && pane.agentId) {
      const legacy = agents.get(pane.agentId)?.sessionId;
      if (legacy && !held.has(legacy)) session = legacy;
    }
    if (session === undefined) continue;
    const holder = holders.get(session);
    if (holder !== undefined && holder !== pane.id) {
      patches.set(pane.id, { sessionId: undefined });
      continue;
    }
    holders.set(session, pane.id);
    if (pane.sessionId !== session) patches.set(pane.id, { sessionId: session });
  }
  return withPanePatches(state, patches);
}

/**
 * The session `paneId` may resume: its own, and only while no other pane runs or starts it. A pane saved
 * before panes kept their own session falls back to its agent's when no pane holds that one.
 */
export function sessionToResume(state: WorkspaceData, paneId: string, agent: Agent): string | undefined {
  const panes = allPanes(state);
  const pane = panes.find((p) => p.id === paneId);
  if (!pane || pane.oneShot) return undefined;
  const session = pane.sessionId ?? (panes.some((p) => p.sessionId === agent.sessionId) ? undefined : agent.sessionId);
  if (session === undefined) return undefined;
  // A pane that runs the session, or is starting it (it claims the session before it runs).
  const elsewhere = panes.some((p) => p.id !== paneId && p.sessionId === session && (p.status === "running" || p.status === "idle"));
  return elsewhere ? undefined : session;
}
