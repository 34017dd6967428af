// Starting a pane's process: its agent's interactive line, or a shell.
import { nativeShellKind, prepareInteractiveLaunch, shellKindOf, type ShellKind } from "../agents";
import { errorMessage } from "../bridge/bridge";
import { invoke } from "../bridge/invoke";
import type { WorkspaceStoreApi } from "../store/workspaceStore";
import { sizeCache, type TerminalClient } from "./client";
import { beforeNewProgram } from "./paneWidgets";

export async function startPane(store: WorkspaceStoreApi, client: TerminalClient, paneId: string): Promise<void> {
  const state = store.getState();
  const pane = state.panes.find((p) => p.id === paneId);
  if (!pane) return;
  const size = sizeCache.get(paneId);
  const agent = pane.agentId ? state.agents.find((a) => a.id === pane.agentId) : undefined;
  // A reload of the page leaves the native processes running. A pane whose process is still
  // alive is taken up as it is: starting it again would replace a live shell, or type the
  // agent's start line into the agent that is already running there.
  if ((await client.getCwd(paneId)) !== null) {
    if (size) await client.resize(paneId, size.cols, size.rows).catch(() => undefined);
    store.getState().assignPane(paneId, { status: "running" });
    if (agent) store.getState().updateAgent(agent.id, { status: "running", assignedTerminalPane: paneId });
    return;
  }
  beforeNewProgram(paneId);
  if (!agent) {
    await client.spawn(paneId, { cwd: pane.cwd, shell: pane.shell || state.settings.defaultShell, cols: size?.cols, rows: size?.rows });
    store.getState().assignPane(paneId, { status: "running" });
    return;
  }
  try {
    const { command } = await prepareInteractiveLaunch(invoke, agent, state.settings.providerAccounts);
    await client.run(paneId, command, pane.cwd, size?.cols, size?.rows);
  } catch (error) {
    store.getState().updateAgent(agent.id, { status: "failed", errorState: errorMessage(error) });
    throw error;
  }
  const now = store.getState();
  const task = pane.taskId ? now.tasks.find((t) => t.id === pane.taskId) : undefined;
  store.getState().assignPane(paneId, { status: "running", title: task?.title || pane.title || agent.name });
  store.getState().updateAgent(agent.id, { status: "running", assignedTerminalPane: paneId });
}

/** The kind of shell reading what is typed into a pane, for quoting a dropped path. */
export async function paneShellKind(store: WorkspaceStoreApi, paneId: string): Promise<ShellKind> {
  const s = store.getState();
  const pane = s.panes.find((p) => p.id === paneId);
  const shell = pane?.shell || s.settings.defaultShell;
  if (shell) return shellKindOf(shell);
  return nativeShellKind(invoke);
}
