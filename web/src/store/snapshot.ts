// The `workspaceState` snapshot: what is saved, the rest rule, and the restore of a stored value.
import { displayName } from "./paths";
import { restoreSettings } from "./settings";
import {
  VIEW_NAMES,
  type Agent,
  type Pane,
  type ProviderAccount,
  type Settings,
  type ViewName,
  type WorkspaceData,
  type WorkspaceSession,
  type WorkspaceSnapshot,
} from "./types";

/** The sixteen store fields the snapshot is made of; a change of any of them (by identity) is
 *  what schedules a save. */
export const SNAPSHOT_FIELDS = [
  "view",
  "project",
  "projectSummary",
  "workspaceHistory",
  "layoutCount",
  "terminalLayout",
  "rightDockTab",
  "promptHistory",
  "previewUrl",
  "previewDraftUrl",
  "activeMissionId",
  "missions",
  "tasks",
  "agents",
  "panes",
  "settings",
  "activePaneId",
  "maximizedPaneId",
] as const satisfies readonly (keyof WorkspaceData & keyof WorkspaceSnapshot)[];

export function paneAtRest(pane: Pane): Pane {
  if (pane.status !== "running") return pane;
  const { processId: _processId, ...rest } = pane;
  return { ...rest, status: "idle" };
}

export function agentAtRest(agent: Agent): Agent {
  if (agent.status !== "running") return agent;
  const { currentTask: _task, assignedTerminalPane: _pane, ...rest } = agent;
  return { ...rest, status: "idle" };
}

function sessionAtRest(session: WorkspaceSession): WorkspaceSession {
  const out = { ...session };
  if (session.panes) out.panes = session.panes.map(paneAtRest);
  if (session.agents) out.agents = session.agents.map(agentAtRest);
  return out;
}

/** What the page holds, and shows, in place of a provider-account value that is in the
 *  credential store: the value itself never comes back into the page. */
export const STORED_VALUE = "••••••••";

/** Environment values are credentials: the saved form names the variables and nothing more. */
export function accountWithoutSecrets(account: ProviderAccount): ProviderAccount {
  const env: Record<string, string> = {};
  for (const name of Object.keys(account.env ?? {})) env[name] = "";
  return { ...account, env };
}

/** Settings as they may be persisted anywhere (the snapshot, per-key settings rows). */
export function settingsForPersistence(settings: Settings): Settings {
  return { ...settings, providerAccounts: settings.providerAccounts.map(accountWithoutSecrets) };
}

export function buildSnapshot(s: WorkspaceData): WorkspaceSnapshot {
  const snapshot: WorkspaceSnapshot = {
    view: s.view,
    project: s.project,
    projectSummary: s.projectSummary,
    workspaceHistory: s.workspaceHistory.map(sessionAtRest),
    layoutCount: s.layoutCount,
    terminalLayout: s.terminalLayout,
    rightDockTab: s.rightDockTab,
    promptHistory: s.promptHistory,
    previewUrl: s.previewUrl,
    previewDraftUrl: s.previewDraftUrl,
    missions: s.missions,
    tasks: s.tasks,
    agents: s.agents.map(agentAtRest),
    panes: s.panes.map(paneAtRest),
    settings: settingsForPersistence(s.settings),
  };
  if (s.activeMissionId !== undefined) snapshot.activeMissionId = s.activeMissionId;
  if (s.activePaneId !== undefined) snapshot.activePaneId = s.activePaneId;
  if (s.maximizedPaneId !== undefined) snapshot.maximizedPaneId = s.maximizedPaneId;
  return snapshot;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** A stored value is restored only when it is an object with `project` or `workspaceHistory`. */
export function qualifiesForRestore(value: unknown): value is Record<string, unknown> {
  return isObject(value) && ("project" in value || "workspaceHistory" in value);
}

function present(v: unknown): boolean {
  return v !== undefined && v !== null;
}

function listOf<T>(v: unknown, what: string, check?: (item: unknown) => void): T[] {
  if (!Array.isArray(v)) throw new Error(`${what} is not a list`);
  if (check) v.forEach(check);
  return v as T[];
}

function objectOf<T>(v: unknown, what: string): T {
  if (!isObject(v)) throw new Error(`${what} is not an object`);
  return v as T;
}

function requireRecord(what: string) {
  return (item: unknown) => objectOf(item, what);
}

/** Screens that show the open project; without one the welcome screen shows instead. */
const PROJECT_VIEWS: readonly ViewName[] = ["workspace", "tasks", "layout", "review", "agents"];

/** The screen to show again after a restore: the one shown when the workspace was saved. */
export function restoredView(value: unknown): ViewName | undefined {
  if (!isObject(value) || typeof value.view !== "string") return undefined;
  const view = value.view as ViewName;
  if (!VIEW_NAMES.includes(view) || view === "welcome") return undefined;
  if (PROJECT_VIEWS.includes(view) && !isObject(value.project)) return undefined;
  return view;
}

/** The store fields restored from a stored snapshot, or null when the value does not qualify.
 *  Throws when the value's members have shapes that cannot be restored; nothing is taken then. */
export function hydrateSnapshot(value: unknown): Partial<WorkspaceData> | null {
  if (!qualifiesForRestore(value)) return null;
  const v = value;
  const patch: Partial<WorkspaceData> = { view: "welcome" };

  const storedSummary = present(v.projectSummary) ? objectOf<WorkspaceData["projectSummary"]>(v.projectSummary, "projectSummary") : null;
  if (present(v.project)) {
    const project = objectOf<NonNullable<WorkspaceData["project"]>>(v.project, "project");
    const name = displayName(project, storedSummary);
    patch.project = { ...project, name };
    if (storedSummary) patch.projectSummary = { ...storedSummary, name };
  }

  if (present(v.workspaceHistory)) {
    patch.workspaceHistory = listOf<WorkspaceSession>(v.workspaceHistory, "workspaceHistory", requireRecord("a workspace session")).map((raw) => {
      const project = objectOf<WorkspaceSession["project"]>(raw.project, "a session's project");
      const summary = present(raw.summary) ? objectOf<WorkspaceSession["summary"]>(raw.summary, "a session's summary") : undefined;
      const name = displayName(project, summary);
      const session: WorkspaceSession = { ...raw, project: { ...project, name }, summary: { ...(summary ?? { path: project.path }), name } };
      if (present(raw.panes)) session.panes = listOf<Pane>(raw.panes, "a session's panes", requireRecord("a pane")).map(paneAtRest);
      if (present(raw.agents)) session.agents = listOf<Agent>(raw.agents, "a session's agents", requireRecord("an agent")).map(agentAtRest);
      for (const key of ["collapsedPaneIds", "promptHistory"] as const) {
        if (present(raw[key])) listOf(raw[key], `a session's ${key}`);
      }
      return session;
    });
  }

  if (present(v.layoutCount)) {
    if (typeof v.layoutCount !== "number") throw new Error("layoutCount is not a number");
    patch.layoutCount = v.layoutCount;
  }
  if (present(v.terminalLayout)) patch.terminalLayout = v.terminalLayout as WorkspaceData["terminalLayout"];
  if (present(v.rightDockTab)) patch.rightDockTab = String(v.rightDockTab);
  if (present(v.promptHistory)) patch.promptHistory = listOf(v.promptHistory, "promptHistory", requireRecord("a prompt"));
  if (present(v.previewUrl)) patch.previewUrl = String(v.previewUrl);
  if (present(v.previewDraftUrl)) patch.previewDraftUrl = String(v.previewDraftUrl);
  else if (present(v.previewUrl)) patch.previewDraftUrl = String(v.previewUrl);
  if (present(v.activeMissionId)) patch.activeMissionId = String(v.activeMissionId);
  if (present(v.missions)) patch.missions = listOf(v.missions, "missions", requireRecord("a mission"));
  if (present(v.tasks)) patch.tasks = listOf(v.tasks, "tasks", requireRecord("a task"));
  if (present(v.agents)) patch.agents = listOf<Agent>(v.agents, "agents", requireRecord("an agent")).map(agentAtRest);
  if (present(v.panes)) patch.panes = listOf<Pane>(v.panes, "panes", requireRecord("a pane")).map(paneAtRest);
  // The focused and the maximized pane come back only while they are among the panes.
  const panes = patch.panes ?? [];
  for (const key of ["activePaneId", "maximizedPaneId"] as const) {
    if (typeof v[key] === "string" && panes.some((p) => p.id === v[key])) patch[key] = v[key] as string;
  }
  patch.settings = restoreSettings(v.settings);
  return patch;
}
