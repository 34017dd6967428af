// Dispatching a goal: plan the mission, record it, give the director a pane and start it once.
// Every store change happens before `run_command` is awaited, so the grid never sees the
// director's pane as idle and never starts it a second time.
import { prepareOneShotLaunch, type Invoke } from "../agents/launch";
import { errorMessage } from "../bridge/bridge";
import { newId, nowIso } from "../lib/ids";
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
  // Set once the director's first task is marked running, so a launch that fails shows there.
  let launchedTask: string | undefined;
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
    launchedTask = first.id;
    if (director.inRoster) {
      s.updateAgent(director.agent.id, { status: "running", currentTask: first.id, assignedTerminalPane: paneId });
    }
    hooks.onLaunching?.();
    await invoke("run_command", { paneId, command, cwd: project.path });
    return {
      ok: true,
      reply: directorReply(director.agent.name, tool, tasks.length),
      missionId: mission.id,
      paneId,
      directorId: director.agent.id,
    };
  } catch (error) {
    const message = errorMessage(error);
    // The line did not run (refused as too long, or the shell could not start): the task is
    // not under way.
    if (launchedTask) store.getState().updateTask(launchedTask, { status: "Failed" });
    return { ok: false, error: message, reply: `I could not launch the director: ${message}` };
  }
}
