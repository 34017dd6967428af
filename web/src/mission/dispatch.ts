// Dispatching a goal: plan the mission, record it, give the director a pane and start it once.
// Every store change happens before `run_command` is awaited, so the grid never sees the
// director's pane as idle and never starts it a second time.
import { prepareOneShotLaunch, type Invoke } from "../agents/launch";
import { errorMessage } from "../bridge/bridge";
import { newId, nowIso } from "../lib/ids";
import { exitLine } from "../terminal/pipeline";
import type { WorkspaceStoreApi } from "../store/workspaceStore";
import {
  buildMission,
  chooseDirector,
  directorPane,
  directorPrompt,
  directorReply,
  directorTool,
  missionSummary,
  planMission,
} from "./planner";

export const NO_PROJECT_MESSAGE = "Open a workspace before launching a director.";

export type DispatchOutcome =
  | { ok: true; reply: string; missionId: string; paneId: string; directorId: string }
  | { ok: false; error: string; reply?: string };

export interface DispatchHooks {
  /** Called once the records are in the store, just before the director starts. */
  onLaunching?(): void;
}

/** Undoes what was set for the launch before it ran: the pane and its agent show the failure,
 *  and the first task goes back to the backlog, so nothing claims a director that never ran. */
export function markLaunchFailed(
  store: WorkspaceStoreApi,
  launch: { paneId: string; agentId?: string; taskId: string },
  message: string,
): void {
  const s = store.getState();
  s.assignPane(launch.paneId, { status: "failed", processId: undefined, taskId: undefined });
  s.appendTerminalOutput(launch.paneId, exitLine("failed", message));
  s.updateTask(launch.taskId, { status: "Backlog", assignedAgentId: undefined, startedAt: undefined, errorOutput: message });
  if (launch.agentId) {
    s.updateAgent(launch.agentId, { status: "failed", errorState: message, currentTask: undefined, assignedTerminalPane: undefined });
  }
}

export async function dispatchGoal(
  store: WorkspaceStoreApi,
  invoke: Invoke,
  rawGoal: string,
  hooks: DispatchHooks = {},
): Promise<DispatchOutcome> {
  const goal = rawGoal.trim();
  if (goal === "") return { ok: false, error: "" };
  const start = store.getState();
  const project = start.project;
  if (!project) return { ok: false, error: NO_PROJECT_MESSAGE };
  try {
    const scan = start.projectSummary;
    const plan = planMission(goal, scan);
    const { mission, tasks } = buildMission(
      { projectId: project.id, goal, summary: missionSummary(project.name, goal), plan },
      newId,
      nowIso(),
    );
    const tool = directorTool(goal);
    const director = chooseDirector(tool, start.agents, project.id);
    const prompt = directorPrompt({ project, scan, tool, goal, taskTitles: tasks.map((t) => t.title) });
    const { command } = await prepareOneShotLaunch(invoke, director.agent, prompt, start.settings.providerAccounts);

    // From here to the launch nothing is awaited: the pane is chosen and taken in one go, so a
    // submission made meanwhile picks another pane.
    const s = store.getState();
    const title = `${director.agent.name} Director`;
    s.addMissionWithTasks(mission, tasks);
    s.recordPrompt({ source: "commander", prompt: goal, target: title });
    const paneId = directorPane(store.getState().panes, director.agent.id)?.id ?? s.createPane(project.path, title);
    const first = tasks[0];
    s.assignPane(paneId, { title, cwd: project.path, agentId: director.agent.id, taskId: first.id, status: "running" });
    s.updateTask(first.id, { status: "Running", assignedAgentId: director.agent.id, commandPrompt: prompt, startedAt: nowIso() });
    if (director.inRoster) {
      s.updateAgent(director.agent.id, { status: "running", currentTask: first.id, assignedTerminalPane: paneId });
    }
    hooks.onLaunching?.();
    try {
      await invoke("run_command", { paneId, command, cwd: project.path });
    } catch (error) {
      markLaunchFailed(store, { paneId, agentId: director.inRoster ? director.agent.id : undefined, taskId: first.id }, errorMessage(error));
      throw error;
    }
    return {
      ok: true,
      reply: directorReply(director.agent.name, tool, tasks.length),
      missionId: mission.id,
      paneId,
      directorId: director.agent.id,
    };
  } catch (error) {
    const message = errorMessage(error);
    return { ok: false, error: message, reply: `I could not launch the director: ${message}` };
  }
}
