// The records the workspace store keeps. Optional members are absent (never null) when unset,
// so a saved snapshot carries exactly the fields that are set.

export type ViewName =
  | "welcome"
  | "open"
  | "layout"
  | "agents"
  | "workspace"
  | "tasks"
  | "review"
  | "settings"
  | "memory";

export const VIEW_NAMES: readonly ViewName[] = [
  "welcome",
  "open",
  "layout",
  "agents",
  "workspace",
  "tasks",
  "review",
  "settings",
  "memory",
];

export type TerminalLayout = "auto" | "two" | "three" | "four";

export interface Project {
  id: string;
  name: string;
  path: string;
  framework: string;
  packageManager: string;
  createdAt: string;
  updatedAt: string;
  lastOpenedAt: string;
}

/** The scan result of a project as the native side returns it; the front end only renames it. */
export interface ProjectSummary {
  name: string;
  path: string;
  framework?: string;
  packageManager?: string;
  languages?: string[];
  [key: string]: unknown;
}

export type PaneStatus = "idle" | "running" | "exited" | "failed";

export interface Pane {
  id: string;
  workspaceId: string;
  tabId: string;
  title: string;
  cwd: string;
  shell: string;
  status: PaneStatus;
  agentId?: string;
  taskId?: string;
  processId?: number;
  /** The session of the agent program this pane started, to resume it there and nowhere else. */
  sessionId?: string;
  /** The pane runs its agent once on a prompt (a director): never resumed as the interactive agent. */
  oneShot?: boolean;
}

export type CliType = "codex" | "claude" | "gemini" | "opencode" | "aider" | "custom";
export type AgentStatus = "idle" | "running" | "failed";

export interface Agent {
  id: string;
  projectId: string;
  name: string;
  role: string;
  cliType: CliType;
  command: string;
  commandTemplate: string;
  systemPrompt: string;
  maxInstances: number;
  autoApprove: boolean;
  enabled: boolean;
  status: AgentStatus;
  accountId?: string;
  sessionId?: string;
  currentTask?: string;
  assignedTerminalPane?: string;
  errorState?: string;
}

export interface Mission {
  id: string;
  projectId: string;
  title: string;
  userPrompt: string;
  summary: string;
  status: string;
  riskLevel: string;
  createdAt: string;
  updatedAt: string;
}

export type TaskStatus = "Backlog" | "Ready" | "Running" | "Needs Review" | "Complete" | "Failed" | "Blocked";

export interface Task {
  id: string;
  missionId: string;
  projectId: string;
  title: string;
  description: string;
  acceptanceCriteria: string[];
  type: "research" | "feature" | "design" | "test" | "review";
  priority: "high" | "medium";
  status: TaskStatus | string;
  dependencies: string[];
  relatedFiles: string[];
  commandPrompt: string;
  createdAt: string;
  updatedAt: string;
  assignedAgentId?: string;
  startedAt?: string;
  errorOutput?: string;
}

export interface PromptRecord {
  id: string;
  projectId: string;
  source: "commander" | "skill";
  prompt: string;
  target: string;
  createdAt: string;
}

export interface ProviderAccount {
  id: string;
  provider: "codex" | "claude";
  label: string;
  /** Variable name to value. The values are credentials: they live in the OS credential store. */
  env: Record<string, string>;
  usageUsed: number;
  usageLimit: number;
  enabled: boolean;
  resetAt?: string;
  notes?: string;
}

export interface WorkspaceSession {
  project: Project;
  summary: ProjectSummary;
  layoutCount: number;
  terminalLayout?: TerminalLayout;
  activePaneId?: string;
  collapsedPaneIds?: string[];
  agents?: Agent[];
  panes?: Pane[];
  promptHistory?: PromptRecord[];
  previewUrl?: string;
  previewDraftUrl?: string;
}

export interface GitStatus {
  [key: string]: unknown;
}

export interface Settings {
  maxParallelAgents: number;
  defaultShell: string;
  requireDangerousConfirmation: boolean;
  autoApprove: boolean;
  autoInstallGraphify: boolean;
  autoApplyEnabledSkills: boolean;
  enabledSkillPaths: string[];
  terminalFontSize: number;
  providerAccounts: ProviderAccount[];
  cloudSyncEnabledProjectIds: string[];
  cloudSyncApiBase: string;
  appearanceThemeMode: "dark" | "light";
  appScale: number;
  enableAppShortcuts: boolean;
  notificationSound: boolean;
  osNotifications: boolean;
  terminalAgentNotifications: boolean;
  notificationTypes: { completed: boolean; needsInput: boolean; errors: boolean; informational: boolean };
  notificationRoles: { coordinator: boolean; builder: boolean; scout: boolean; reviewer: boolean; custom: boolean };
  terminalShiftEnterNewline: boolean;
  terminalAiTitles: boolean;
  terminalRestoreHistory: boolean;
  assistantPushToTalk: boolean;
  assistantSpeakingSpeed: number;
  assistantInputDevice: string;
  assistantLanguage: string;
  mcpAutoSync: boolean;
  mcpSyncTargets: string[];
  skillSyncTargets: string[];
}

/** The value saved under the settings key `workspaceState`. */
export interface WorkspaceSnapshot {
  view: ViewName;
  project: Project | null;
  projectSummary: ProjectSummary | null;
  workspaceHistory: WorkspaceSession[];
  layoutCount: number;
  terminalLayout: TerminalLayout;
  rightDockTab: string;
  promptHistory: PromptRecord[];
  previewUrl: string;
  previewDraftUrl: string;
  activeMissionId?: string;
  missions: Mission[];
  tasks: Task[];
  agents: Agent[];
  panes: Pane[];
  settings: Settings;
  /** The focused and the maximized pane, restored with the panes. */
  activePaneId?: string;
  maximizedPaneId?: string;
}

/** What the workspace store holds, without its actions: what snapshots are built from. */
export interface WorkspaceData {
  view: ViewName;
  project: Project | null;
  projectSummary: ProjectSummary | null;
  workspaceHistory: WorkspaceSession[];
  layoutCount: number;
  panes: Pane[];
  activePaneId?: string;
  maximizedPaneId?: string;
  collapsedPaneIds: string[];
  terminalLayout: TerminalLayout;
  rightDockTab: string;
  promptHistory: PromptRecord[];
  previewUrl: string;
  previewDraftUrl: string;
  activeMissionId?: string;
  missions: Mission[];
  tasks: Task[];
  agents: Agent[];
  git: GitStatus | null;
  terminalOutput: Record<string, string[]>;
  settings: Settings;
}
