-- Base schema, run at every start: each statement keeps an existing table and its rows.
-- Column names are lower camel case; the cloud-sync migration adds snake-case ones.

CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  framework TEXT NOT NULL,
  packageManager TEXT NOT NULL,
  createdAt TEXT NOT NULL,
  updatedAt TEXT NOT NULL,
  lastOpenedAt TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY NOT NULL,
  projectId TEXT NOT NULL,
  name TEXT NOT NULL,
  layout TEXT NOT NULL,
  activeTabId TEXT,
  createdAt TEXT NOT NULL,
  updatedAt TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS workspace_tabs (
  id TEXT PRIMARY KEY NOT NULL,
  workspaceId TEXT NOT NULL,
  name TEXT NOT NULL,
  layout TEXT NOT NULL,
  createdAt TEXT NOT NULL,
  updatedAt TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS terminal_panes (
  id TEXT PRIMARY KEY NOT NULL,
  workspaceId TEXT NOT NULL,
  tabId TEXT NOT NULL,
  title TEXT NOT NULL,
  cwd TEXT NOT NULL,
  shell TEXT NOT NULL,
  agentId TEXT,
  taskId TEXT,
  status TEXT NOT NULL,
  createdAt TEXT NOT NULL,
  updatedAt TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS command_blocks (
  id TEXT PRIMARY KEY NOT NULL,
  projectId TEXT,
  workspaceId TEXT,
  terminalPaneId TEXT NOT NULL,
  missionId TEXT,
  taskId TEXT,
  agentId TEXT,
  command TEXT NOT NULL,
  exitCode INTEGER,
  stdoutPath TEXT,
  stderrPath TEXT,
  startedAt TEXT NOT NULL,
  endedAt TEXT,
  durationMs INTEGER
);

CREATE TABLE IF NOT EXISTS missions (
  id TEXT PRIMARY KEY NOT NULL,
  projectId TEXT NOT NULL,
  title TEXT NOT NULL,
  userPrompt TEXT NOT NULL,
  summary TEXT NOT NULL,
  status TEXT NOT NULL,
  riskLevel TEXT NOT NULL,
  finalReport TEXT,
  createdAt TEXT NOT NULL,
  updatedAt TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY NOT NULL,
  missionId TEXT NOT NULL,
  projectId TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  acceptanceCriteriaJson TEXT NOT NULL,
  type TEXT NOT NULL,
  priority TEXT NOT NULL,
  status TEXT NOT NULL,
  assignedAgentId TEXT,
  dependenciesJson TEXT NOT NULL,
  relatedFilesJson TEXT NOT NULL,
  commandPrompt TEXT,
  resultSummary TEXT,
  errorOutput TEXT,
  createdAt TEXT NOT NULL,
  updatedAt TEXT NOT NULL,
  startedAt TEXT,
  completedAt TEXT
);

CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY NOT NULL,
  projectId TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  cliType TEXT NOT NULL,
  command TEXT NOT NULL,
  commandTemplate TEXT NOT NULL,
  systemPrompt TEXT NOT NULL,
  maxInstances INTEGER NOT NULL,
  autoApprove INTEGER NOT NULL,
  enabled INTEGER NOT NULL,
  createdAt TEXT NOT NULL,
  updatedAt TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_runs (
  id TEXT PRIMARY KEY NOT NULL,
  agentId TEXT NOT NULL,
  missionId TEXT NOT NULL,
  taskId TEXT NOT NULL,
  terminalPaneId TEXT NOT NULL,
  commandBlockId TEXT,
  status TEXT NOT NULL,
  startedAt TEXT NOT NULL,
  endedAt TEXT,
  summary TEXT,
  error TEXT
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY NOT NULL,
  valueJson TEXT NOT NULL,
  updatedAt TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS memory_index (
  id TEXT PRIMARY KEY NOT NULL,
  projectId TEXT NOT NULL,
  title TEXT NOT NULL,
  path TEXT NOT NULL,
  tagsJson TEXT NOT NULL,
  linksJson TEXT NOT NULL,
  createdAt TEXT NOT NULL,
  updatedAt TEXT NOT NULL
);
