// Starting a pane's process: its agent's interactive line, or a shell.
import { nativeShellKind, prepareInteractiveLaunch, shellKindOf, type ShellKind } from "../agents";
import { errorMessage } from "../bridge/bridge";
import { invoke } from "../bridge/invoke";
import { paneForeground } from "../agents/foreground";
import { programEnded, sessionToResume } from "../mission/programs";
import type { WorkspaceStoreApi } from "../store/workspaceStore";
import { sizeCache, type TerminalClient } from "./client";
import { beforeNewProgram } from "./paneWidgets";

export async function startPane(store: WorkspaceStoreApi, client: TerminalClient, paneId: string): Promise<void> {
  const state = store.getState();
  const pane = state.panes.find((p) => p.id === paneId);
  if (!pane) return;
  const size = sizeCache.get(paneId);
  // A director's pane ran its agent once: started again, it is a shell, never the agent.
  const agent = pane.agentId && !pane.oneShot ? state.agents.find((a) => a.id === pane.agentId) : undefined;
  // A reload of the page leaves the native processes running. A pane whose process is still
  // alive is taken up as it is: starting it again would replace a live shell, or type the
  // agent's start line into the agent that is already running there.
  if ((await client.getCwd(paneId)) !== null) {
    if (size) await client.resize(paneId, size.cols, size.rows).catch(() => undefined);
    store.getState().assignPane(paneId, { status: "running" });
    // Whether the agent's program still runs there, or has handed the pane back to its shell.
    const fg = pane.agentId ? await paneForeground(paneId) : undefined;
    if (fg?.atShell) programEnded(store, paneId, "exited");
    else if (agent) store.getState().updateAgent(agent.id, { status: "running", assignedTerminalPane: paneId });
    return;
  }
  beforeNewProgram(paneId);
  if (!agent) {
    await client.spawn(paneId, { cwd: pane.cwd, shell: pane.shell || state.settings.defaultShell, cols: size?.cols, rows: size?.rows });
    store.getState().assignPane(paneId, { status: "running" });
    return;
  }
  // The session is claimed before anything is awaited: a pane starting meanwhile sees it taken.
  const session = sessionToResume(store.getState(), paneId, agent);
  store.getState().assignPane(paneId, { sessionId: session });
  try {
    const { command } = await prepareInteractiveLaunch(invoke, { ...agent, sessionId: session }, state.settings.providerAccounts);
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
