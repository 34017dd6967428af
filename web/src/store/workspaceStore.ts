// The WorkspaceStore: all front-end state in one place. Every action replaces what it changes
// with new values, so a change is visible by identity (the persistence loop relies on it).
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { oneShotTemplate } from "../agents";
import { newId, nowIso } from "../lib/ids";
import { isGenericName, lastSegmentName, pathKey } from "./paths";
import { defaultSettings } from "./settings";
import { hydrateSnapshot } from "./snapshot";
import type {
  Agent,
  GitStatus,
  Mission,
  Pane,
  Project,
  ProjectSummary,
  PromptRecord,
  ProviderAccount,
  Settings,
  Task,
  TerminalLayout,
  ViewName,
  WorkspaceSession,
  WorkspaceData,
} from "./types";

export type { WorkspaceData } from "./types";

export const DEFAULT_PREVIEW_URL = "http://localhost:5173";
export const MAX_WORKSPACE_SESSIONS = 20;
export const MAX_OUTPUT_CHUNKS = 1000;
export const MAX_OUTPUT_CHARS = 512 * 1024;


export interface WorkspaceActions {
  setView(view: ViewName): void;
  openWorkspaceSession(project: Project, summary: ProjectSummary, count?: number): void;
  switchWorkspace(projectId: string): void;
  renameWorkspace(projectId: string, name: string): void;
  removeWorkspace(projectId: string): void;
  setLayoutCount(count: number): void;
  bootstrapWorkspace(projectId: string, count: number, cwd: string): void;
  setActivePane(paneId: string | undefined): void;
  setMaximizedPane(paneId: string | undefined): void;
  cycleTerminalLayout(): void;
  addPaneAfter(paneId: string): void;
  addPaneBelow(paneId: string): void;
  createPane(cwd: string, title: string): string;
  removePane(paneId: string): void;
  assignPane(paneId: string, patch: Partial<Pane>): void;
  recordPrompt(input: { projectId?: string; source: PromptRecord["source"]; prompt: string; target: string }): void;
  appendTerminalOutput(paneId: string, text: string): void;
  addMissionWithTasks(mission: Mission, tasks: Task[]): void;
  updateTask(taskId: string, patch: Partial<Task>): void;
  setAgents(agents: Agent[]): void;
  updateAgent(agentId: string, patch: Partial<Agent>): void;
  setGit(git: GitStatus | null): void;
  updateSettings(patch: Partial<Settings>): void;
  addProviderAccount(account: ProviderAccount): void;
  updateProviderAccount(accountId: string, patch: Partial<ProviderAccount>): void;
  removeProviderAccount(accountId: string): void;
  /** Restores a saved workspace. With `since` (the state when loading began), what the user
   *  changed meanwhile is kept over the saved value. */
  hydratePersistedWorkspace(snapshot: unknown, since?: WorkspaceData): boolean;
}

export type WorkspaceState = WorkspaceData & WorkspaceActions;
export type WorkspaceStoreApi = StoreApi<WorkspaceState>;

export function initialWorkspaceData(): WorkspaceData {
  return {
    view: "welcome",
    project: null,
    projectSummary: null,
    workspaceHistory: [],
    layoutCount: 4,
    panes: [],
    collapsedPaneIds: [],
    terminalLayout: "auto",
    rightDockTab: "commander",
    promptHistory: [],
    previewUrl: "",
    previewDraftUrl: DEFAULT_PREVIEW_URL,
    missions: [],
    tasks: [],
    agents: [],
    git: null,
    terminalOutput: {},
    settings: defaultSettings(),
  };
}

/** Drop the listed optional members (absent, never undefined-valued, so snapshots stay clean). */
function without<T extends object, K extends keyof T>(value: T, ...keys: K[]): T {
  const copy = { ...value };
  for (const k of keys) delete copy[k];
  return copy;
}

function withOptional<T extends object, K extends keyof T>(value: T, key: K, v: T[K] | undefined): T {
  return v === undefined ? without(value, key) : { ...value, [key]: v };
}

export function defaultRoster(projectId: string): Agent[] {
  const roles = ["Coordinator", "Builder", "Builder", "Tester", "Reviewer", "Scout"];
  return roles.map((role, i) => ({
    id: newId(),
    projectId,
    name: i === 0 ? role : `${role} ${i}`,
    role,
    cliType: "codex",
    command: "codex",
    commandTemplate: oneShotTemplate("codex"),
    systemPrompt: "",
    maxInstances: 1,
    autoApprove: false,
    enabled: true,
    status: "idle",
  }));
}

/** New panes for a roster: pane k goes to the k-th enabled agent. */
export function layOutPanes(agents: Agent[], count: number, cwd: string): { panes: Pane[]; agents: Agent[] } {
  const enabled = agents.filter((a) => a.enabled);
  const panes: Pane[] = [];
  for (let k = 0; k < count; k++) {
    const agent = enabled[k];
    const pane: Pane = {
      id: newId(),
      workspaceId: "main",
      tabId: "main-build",
      title: agent ? agent.name : `Pane ${k + 1}`,
      cwd,
      shell: "",
      status: "idle",
    };
    if (agent) pane.agentId = agent.id;
    panes.push(pane);
  }
  const laidOut = agents.map((a) => {
    const pane = panes.find((p) => p.agentId === a.id);
    return withOptional(without({ ...a, status: "idle" as const }, "currentTask", "assignedTerminalPane"), "assignedTerminalPane", pane?.id);
  });
  return { panes, agents: laidOut };
}

/** Keep the newest chunks: at most 1000, and at most 524,288 UTF-16 code units in all. */
export function trimOutput(chunks: string[]): string[] {
  const recent = chunks.length > MAX_OUTPUT_CHUNKS ? chunks.slice(chunks.length - MAX_OUTPUT_CHUNKS) : chunks;
  let remaining = MAX_OUTPUT_CHARS;
  let start = recent.length;
  let partial: string | undefined;
  for (let i = recent.length - 1; i >= 0; i--) {
    const chunk = recent[i];
    if (chunk.length <= remaining) {
      remaining -= chunk.length;
      start = i;
      continue;
    }
    if (remaining > 0) partial = chunk.slice(chunk.length - remaining);
    break;
  }
  const kept = recent.slice(start);
  return partial === undefined ? kept : [partial, ...kept];
}

function newPaneFrom(source: Pane, count: number): Pane {
  return {
    id: newId(),
    workspaceId: source.workspaceId,
    tabId: source.tabId,
    title: `Pane ${count + 1}`,
    cwd: source.cwd,
    shell: source.shell,
    status: "idle",
  };
}

export function createWorkspaceStore(): WorkspaceStoreApi {
  return createStore<WorkspaceState>()((set, get) => {
    /** The current workspace's live fields written back into its history entry. */
    const refreshedHistory = (s: WorkspaceData): WorkspaceSession[] => {
      if (!s.project) return s.workspaceHistory;
      const id = s.project.id;
      return s.workspaceHistory.map((session) => {
        if (session.project.id !== id) return session;
        let next: WorkspaceSession = {
          ...session,
          summary: s.projectSummary ?? session.summary,
          layoutCount: s.layoutCount,
          terminalLayout: s.terminalLayout,
          collapsedPaneIds: s.collapsedPaneIds,
          agents: s.agents,
          panes: s.panes,
          promptHistory: s.promptHistory,
          previewUrl: s.previewUrl,
          previewDraftUrl: s.previewDraftUrl,
        };
        next = withOptional(next, "activePaneId", s.activePaneId);
        return next;
      });
    };

    /** The store fields for entering an existing session (opening it again or switching to it). */
    const enterSession = (session: WorkspaceSession, fallbackCount: number): Partial<WorkspaceData> => {
      let panes = session.panes ?? [];
      let agents = session.agents ?? [];
      let layoutCount = session.layoutCount ?? panes.length;
      if (!(panes.length > 0 && agents.length > 0)) {
        const count = session.layoutCount ?? fallbackCount;
        const laid = layOutPanes(defaultRoster(session.project.id), count, session.project.path);
        panes = laid.panes;
        agents = laid.agents;
        layoutCount = count;
      }
      return {
        project: session.project,
        projectSummary: session.summary,
        panes,
        agents,
        layoutCount,
        activePaneId: session.activePaneId,
        maximizedPaneId: undefined,
        collapsedPaneIds: session.collapsedPaneIds ?? [],
        terminalLayout: session.terminalLayout ?? "auto",
        promptHistory: session.promptHistory ?? [],
        previewUrl: session.previewUrl ?? "",
        previewDraftUrl: session.previewDraftUrl ?? session.previewUrl ?? DEFAULT_PREVIEW_URL,
        view: "workspace",
      };
    };

    const emptyWorkspace = (): Partial<WorkspaceData> => ({
      view: "open",
      project: null,
      projectSummary: null,
      workspaceHistory: [],
      agents: [],
      panes: [],
      collapsedPaneIds: [],
      promptHistory: [],
      activePaneId: undefined,
      maximizedPaneId: undefined,
      terminalLayout: "auto",
      previewUrl: "",
      previewDraftUrl: DEFAULT_PREVIEW_URL,
    });

    const insertPane = (paneId: string, offset: 1 | 2) => {
      const s = get();
      if (s.panes.length === 0) return;
      let index = s.panes.findIndex((p) => p.id === paneId);
      if (index < 0) index = 0;
      const pane = newPaneFrom(s.panes[index], s.panes.length);
      const at = Math.min(index + offset, s.panes.length);
      const panes = [...s.panes.slice(0, at), pane, ...s.panes.slice(at)];
      set({ panes });
    };

    return {
      ...initialWorkspaceData(),

      setView: (view) => set({ view }),

      openWorkspaceSession: (project, summary, count = 4) => {
        const s = get();
        const history = refreshedHistory(s);
        const key = pathKey(project.path);
        const found = history.find((session) => pathKey(session.project.path) === key);
        const names = [summary?.name, found?.project.name, project.name];
        const name = names.find((n) => !isGenericName(n))?.trim() ?? lastSegmentName(summary?.path || project.path);
        const nextProject: Project = {
          ...project,
          id: found ? found.project.id : project.id,
          createdAt: found ? found.project.createdAt : project.createdAt,
          name,
        };
        const nextSummary: ProjectSummary = { ...summary, name };
        const session: WorkspaceSession = found
          ? { ...found, project: nextProject, summary: nextSummary, layoutCount: found.layoutCount ?? count }
          : { project: nextProject, summary: nextSummary, layoutCount: count };
        const workspaceHistory = [session, ...history.filter((h) => h.project.id !== nextProject.id)].slice(0, MAX_WORKSPACE_SESSIONS);
        if (found) {
          set({ ...enterSession(session, count), workspaceHistory });
        } else {
          set({
            workspaceHistory,
            project: nextProject,
            projectSummary: nextSummary,
            agents: defaultRoster(nextProject.id),
            layoutCount: count,
            panes: [],
            activePaneId: undefined,
            maximizedPaneId: undefined,
            collapsedPaneIds: [],
            terminalLayout: "auto",
            promptHistory: [],
            previewUrl: "",
            previewDraftUrl: DEFAULT_PREVIEW_URL,
            view: "layout",
          });
        }
      },

      switchWorkspace: (projectId) => {
        const s = get();
        const history = refreshedHistory(s);
        const session = history.find((h) => h.project.id === projectId);
        if (!session) return;
        set({ ...enterSession(session, 4), workspaceHistory: history });
      },

      renameWorkspace: (projectId, rawName) => {
        const name = rawName.trim();
        if (!name) return;
        const s = get();
        const workspaceHistory = s.workspaceHistory.map((h) =>
          h.project.id === projectId ? { ...h, project: { ...h.project, name }, summary: { ...h.summary, name } } : h,
        );
        const current = s.project?.id === projectId;
        set({
          workspaceHistory,
          ...(current && s.project ? { project: { ...s.project, name } } : {}),
          ...(current && s.projectSummary ? { projectSummary: { ...s.projectSummary, name } } : {}),
        });
      },

      removeWorkspace: (projectId) => {
        const s = get();
        const history = refreshedHistory(s).filter((h) => h.project.id !== projectId);
        if (s.project?.id !== projectId) {
          set({ workspaceHistory: history });
          return;
        }
        if (history.length > 0) {
          set({ ...enterSession(history[0], 4), workspaceHistory: history });
          return;
        }
        set(emptyWorkspace());
      },

      setLayoutCount: (layoutCount) => set({ layoutCount }),

      bootstrapWorkspace: (projectId, count, cwd) => {
        const s = get();
        const { panes, agents } = layOutPanes(s.agents, count, cwd);
        const activePaneId = panes[0]?.id;
        const workspaceHistory = s.workspaceHistory.map((h) =>
          h.project.id === projectId ? withOptional({ ...h, layoutCount: count, agents, panes }, "activePaneId", activePaneId) : h,
        );
        set({ panes, agents, layoutCount: count, activePaneId, workspaceHistory });
      },

      setActivePane: (activePaneId) => set({ activePaneId }),
      setMaximizedPane: (maximizedPaneId) => set({ maximizedPaneId }),

      cycleTerminalLayout: () => {
        const order: TerminalLayout[] = ["auto", "two", "three", "four"];
        const i = order.indexOf(get().terminalLayout);
        set({ terminalLayout: order[(i + 1) % order.length] });
      },

      addPaneAfter: (paneId) => insertPane(paneId, 1),
      addPaneBelow: (paneId) => insertPane(paneId, 2),

      createPane: (cwd, title) => {
        const pane: Pane = { id: newId(), workspaceId: "main", tabId: "main-build", title, cwd, shell: "", status: "idle" };
        set({ panes: [...get().panes, pane], activePaneId: pane.id });
        return pane.id;
      },

      removePane: (paneId) => {
        const s = get();
        const terminalOutput = { ...s.terminalOutput };
        delete terminalOutput[paneId];
        const agents = s.agents.map((a) =>
          a.assignedTerminalPane === paneId ? without({ ...a, status: "idle" as const }, "currentTask", "assignedTerminalPane") : a,
        );
        set({
          panes: s.panes.filter((p) => p.id !== paneId),
          activePaneId: s.activePaneId === paneId ? undefined : s.activePaneId,
          maximizedPaneId: s.maximizedPaneId === paneId ? undefined : s.maximizedPaneId,
          collapsedPaneIds: s.collapsedPaneIds.filter((id) => id !== paneId),
          terminalOutput,
          agents,
        });
      },

      assignPane: (paneId, patch) => {
        const s = get();
        const merge = (p: Pane): Pane => {
          if (p.id !== paneId) return p;
          const next: Record<string, unknown> = { ...p, ...patch };
          for (const [k, v] of Object.entries(patch)) if (v === undefined) delete next[k];
          return next as unknown as Pane;
        };
        const inPanes = s.panes.some((p) => p.id === paneId);
        const workspaceHistory = s.workspaceHistory.map((h) =>
          h.panes?.some((p) => p.id === paneId) ? { ...h, panes: h.panes.map(merge) } : h,
        );
        set({ panes: inPanes ? s.panes.map(merge) : s.panes, workspaceHistory });
      },

      recordPrompt: ({ projectId, source, prompt, target }) => {
        const s = get();
        const pid = projectId ?? s.project?.id;
        const text = prompt.trim();
        if (!pid || !text) return;
        const record: PromptRecord = { id: newId(), projectId: pid, source, prompt: text, target, createdAt: nowIso() };
        const promptHistory = [record, ...s.promptHistory];
        const workspaceHistory = s.workspaceHistory.map((h) => (h.project.id === pid ? { ...h, promptHistory } : h));
        set({ promptHistory, workspaceHistory });
      },

      appendTerminalOutput: (paneId, text) => {
        const s = get();
        const chunks = trimOutput([...(s.terminalOutput[paneId] ?? []), text]);
        set({ terminalOutput: { ...s.terminalOutput, [paneId]: chunks } });
      },

      addMissionWithTasks: (mission, tasks) => {
        const s = get();
        set({
          missions: [mission, ...s.missions],
          tasks: [...tasks, ...s.tasks],
          activeMissionId: mission.id,
          view: "workspace",
        });
      },

      updateTask: (taskId, patch) => {
        const now = nowIso();
        const merge = (t: Task): Task => {
          const next: Record<string, unknown> = { ...t, ...patch, updatedAt: now };
          for (const [k, v] of Object.entries(patch)) if (v === undefined) delete next[k];
          return next as unknown as Task;
        };
        set({ tasks: get().tasks.map((t) => (t.id === taskId ? merge(t) : t)) });
      },

      setAgents: (agents) => set({ agents }),

      updateAgent: (agentId, patch) => {
        const s = get();
        const merge = (a: Agent): Agent => {
          if (a.id !== agentId) return a;
          const next: Record<string, unknown> = { ...a, ...patch };
          for (const [k, v] of Object.entries(patch)) if (v === undefined) delete next[k];
          return next as unknown as Agent;
        };
        const workspaceHistory = s.workspaceHistory.map((h) =>
          h.agents?.some((a) => a.id === agentId) ? { ...h, agents: h.agents.map(merge) } : h,
        );
        set({ agents: s.agents.some((a) => a.id === agentId) ? s.agents.map(merge) : s.agents, workspaceHistory });
      },

      setGit: (git) => set({ git }),

      updateSettings: (patch) => set({ settings: { ...get().settings, ...patch } }),

      addProviderAccount: (account) => {
        const settings = get().settings;
        set({ settings: { ...settings, providerAccounts: [...settings.providerAccounts, account] } });
      },

      updateProviderAccount: (accountId, patch) => {
        const settings = get().settings;
        set({
          settings: {
            ...settings,
            providerAccounts: settings.providerAccounts.map((a) => (a.id === accountId ? { ...a, ...patch } : a)),
          },
        });
      },

      removeProviderAccount: (accountId) => {
        const s = get();
        set({
          settings: { ...s.settings, providerAccounts: s.settings.providerAccounts.filter((a) => a.id !== accountId) },
          agents: s.agents.map((a) => (a.accountId === accountId ? without(a, "accountId") : a)),
        });
      },

      hydratePersistedWorkspace: (snapshot, since) => {
        const patch = hydrateSnapshot(snapshot);
        if (!patch) return false;
        if (since) keepChangesSince(patch, get(), since);
        set(patch);
        return true;
      },
    };
  });
}

/** Drops from a restore what the user changed since `since`; changed settings keys are laid
 *  over the restored settings, so neither the user's change nor the saved settings are lost. */
function keepChangesSince(patch: Partial<WorkspaceData>, now: WorkspaceData, since: WorkspaceData): void {
  const p = patch as Record<string, unknown>;
  for (const key of Object.keys(p) as (keyof WorkspaceData)[]) {
    if (now[key] === since[key]) continue;
    if (key === "settings" && patch.settings) {
      const changed = (Object.keys(now.settings) as (keyof Settings)[]).filter((k) => now.settings[k] !== since.settings[k]);
      patch.settings = { ...patch.settings, ...Object.fromEntries(changed.map((k) => [k, now.settings[k]])) };
    } else {
      delete p[key];
    }
  }
}

/** The page's one store. */
export const workspaceStore = createWorkspaceStore();

export function useWorkspaceStore<T>(selector: (state: WorkspaceState) => T): T {
  return useStore(workspaceStore, selector);
}
