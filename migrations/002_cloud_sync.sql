-- Version 2, cloud_sync: the remote identity of projects, the outbox of local changes
-- waiting to be pushed, and the conflicts found when remote changes are applied.
-- The start-up code runs this file and its schema_migrations row in one transaction.

ALTER TABLE projects ADD COLUMN remote_id TEXT;

ALTER TABLE projects ADD COLUMN sync_cursor TEXT NOT NULL DEFAULT '';

CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_remote_id ON projects(remote_id) WHERE remote_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  op TEXT NOT NULL,
  payload TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  next_attempt_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_outbox_pending ON outbox(next_attempt_at, created_at);

CREATE INDEX IF NOT EXISTS idx_outbox_entity ON outbox(entity_type, entity_id);

CREATE TABLE IF NOT EXISTS cloud_conflicts (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  field TEXT,
  local_value TEXT,
  remote_value TEXT,
  resolved_value TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  resolved_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_cloud_conflicts_project_status ON cloud_conflicts(project_id, status);
