// Dispatching a goal: plan the mission, record it, give the director a pane and start it once.
// Every store change happens before `run_command` is awaited, so the grid never sees the
// director's pane as idle and never starts it a second time.
import { prepareOneShotLaunch, type Invoke } from "../agents/launch";
import { errorMessage } from "../bridge/bridge";
import { newId, nowIso } from "../lib/ids";
import { exitLine } from "../terminal/pipeline";
import type { Task } from "../store/types";
import type { WorkspaceStoreApi } from "../store/workspaceStore";
import {
  buildMission,
  chooseDirector,
  directorPane,
  directorPrompt,
  directorReply,
  directorTool,
  missionSummary,
  type Director,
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
  s.assignPane(launch.paneId, { status: "failed", processId: undefined, taskId: undefined, oneShot: undefined });
  s.appendTerminalOutput(launch.paneId, exitLine("failed", message));
  s.updateTask(launch.taskId, { status: "Backlog", assignedAgentId: undefined, startedAt: undefined, errorOutput: message });
  if (launch.agentId) {
    s.updateAgent(launch.agentId, { status: "failed", errorState: message, currentTask: undefined, assignedTerminalPane: undefined });
  }
}

interface DirectorLaunch {
  director: Director;
  task: Task;
  prompt: string;
  command: string;
  cwd: string;
}

/** Gives the director a pane and runs it once on the task; the pane's id. From the choice of the
 *  pane to the launch nothing is awaited: a launch made meanwhile picks another pane. */
async function launchDirector(store: WorkspaceStoreApi, invoke: Invoke, launch: DirectorLaunch, hooks: DispatchHooks = {}): Promise<string> {
  const { director, task, prompt, command, cwd } = launch;
  const s = store.getState();
  const title = `${director.agent.name} Director`;
  const paneId = directorPane(s.panes, director.agent.id)?.id ?? s.createPane(cwd, title);
  s.assignPane(paneId, { title, cwd, agentId: director.agent.id, taskId: task.id, status: "running", oneShot: true });
  s.updateTask(task.id, { status: "Running", assignedAgentId: director.agent.id, commandPrompt: prompt, startedAt: nowIso(), errorOutput: undefined });
  if (director.inRoster) {
    s.updateAgent(director.agent.id, { status: "running", currentTask: task.id, assignedTerminalPane: paneId });
  }
  hooks.onLaunching?.();
  try {
    await invoke("run_command", { paneId, command, cwd });
  } catch (error) {
    markLaunchFailed(store, { paneId, agentId: director.inRoster ? director.agent.id : undefined, taskId: task.id }, errorMessage(error));
    throw error;
  }
  return paneId;
}

/** The prompt of a task run on its own: what it is, and what makes it done. */
export function taskPrompt(task: Task, projectName: string): string {
  const criteria = task.acceptanceCriteria.map((c) => `- ${c}`);
  return [`You are working on ${projectName}.`, `Task: ${task.title}`, task.description, "", "Done when:", ...criteria].join("\n");
}

/** Runs one task of the board again (after an interruption, a failure, or by choice). */
export async function runTask(store: WorkspaceStoreApi, invoke: Invoke, taskId: string): Promise<{ ok: true; paneId: string } | { ok: false; error: string }> {
  const s = store.getState();
  const project = s.project;
  if (!project) return { ok: false, error: NO_PROJECT_MESSAGE };
  const task = s.tasks.find((t) => t.id === taskId);
  if (!task) return { ok: false, error: "The task is no longer on the board." };
  const mission = s.missions.find((m) => m.id === task.missionId);
  const own = s.agents.find((a) => a.id === task.assignedAgentId && a.enabled);
  const director: Director = own ? { agent: own, inRoster: true } : chooseDirector(directorTool(mission?.userPrompt ?? ""), s.agents, project.id);
  try {
    const prompt = task.commandPrompt || taskPrompt(task, project.name);
    const { command } = await prepareOneShotLaunch(invoke, director.agent, prompt, s.settings.providerAccounts);
    const paneId = await launchDirector(store, invoke, { director, task, prompt, command, cwd: project.path });
    return { ok: true, paneId };
  } catch (error) {
    return { ok: false, error: errorMessage(error) };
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

    store.getState().addMissionWithTasks(mission, tasks);
    store.getState().recordPrompt({ source: "commander", prompt: goal, target: `${director.agent.name} Director` });
    const paneId = await launchDirector(store, invoke, { director, task: tasks[0], prompt, command, cwd: project.path }, hooks);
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
