// The read-only tools: their input schemas, descriptions and handlers, in the order the server
// registers them. Every statement binds its inputs as parameters; no input text ever becomes
// part of the SQL text.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import type { z as zt } from "zod";
import { getDb } from "./db.js";

// zod comes through require, as the SDK does in server.ts, so both share one zod (see there).
const { z } = createRequire(import.meta.url)("zod") as typeof import("zod");

type Row = Record<string, unknown>;
type Shape = zt.ZodRawShape;

export interface ToolDefinition<S extends Shape = Shape> {
  name: string;
  description: string;
  inputSchema: S;
  handler: (args: zt.infer<zt.ZodObject<S>>) => unknown;
}

function defineTool<S extends Shape>(
  name: string,
  description: string,
  inputSchema: S,
  handler: (args: zt.infer<zt.ZodObject<S>>) => unknown,
): ToolDefinition {
  return { name, description, inputSchema, handler } as unknown as ToolDefinition;
}

// A negative LIMIT means "no limit" to SQLite, so limits start at 0.
function limitSchema(cap: number, description?: string) {
  const schema = z.number().int().min(0).max(cap).optional();
  return description ? schema.describe(description) : schema;
}

function effectiveLimit(given: number | undefined, fallback: number, cap: number): number {
  return Math.min(given ?? fallback, cap);
}

function given(text: string | undefined): text is string {
  return text !== undefined && text !== "";
}

// The filter words are lower case; the application stores its own capitalised words. The
// stored value is compared without regard to case, since rows also come from other writers.
const TASK_STATUSES = {
  pending: "Backlog",
  ready: "Ready",
  running: "Running",
  completed: "Complete",
  blocked: "Blocked",
  failed: "Failed",
  cancelled: "Cancelled",
} as const;

const MISSION_STATUSES = {
  draft: "Draft",
  planned: "Ready",
  running: "Running",
  completed: "Complete",
  failed: "Failed",
  cancelled: "Cancelled",
} as const;

const PANE_STATUSES = ["idle", "running", "completed", "error", "killed"] as const;

function statusEnum<K extends string>(words: Record<K, string>) {
  return z.enum(Object.keys(words) as [K, ...K[]]);
}

const STATUS_MATCH = "status = ? COLLATE NOCASE";

// Builds "<base> WHERE a = ? AND b = ? <tail>" from the filters that are present.
function selectWhere(
  base: string,
  filters: Array<[clause: string, value: string | undefined]>,
  tail: string,
): { sql: string; params: string[] } {
  const clauses: string[] = [];
  const params: string[] = [];
  for (const [clause, value] of filters) {
    if (!given(value)) continue;
    clauses.push(clause);
    params.push(value);
  }
  const where = clauses.length > 0 ? ` WHERE ${clauses.join(" AND ")}` : "";
  return { sql: `${base}${where} ${tail}`, params };
}

function all(sql: string, ...params: unknown[]): Row[] {
  return getDb().prepare(sql).all(...params) as Row[];
}

function one(sql: string, ...params: unknown[]): Row | undefined {
  return getDb().prepare(sql).get(...params) as Row | undefined;
}

function parseList(text: unknown): unknown[] {
  if (typeof text !== "string" || text === "") return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

// Moves the named JSON text columns to list members at the end, in the order given.
function withLists(row: Row, columns: Array<[json: string, list: string]>): Row {
  const out: Row = {};
  const jsonColumns = new Set(columns.map(([json]) => json));
  for (const [key, value] of Object.entries(row)) {
    if (!jsonColumns.has(key)) out[key] = value;
  }
  for (const [json, list] of columns) out[list] = parseList(row[json]);
  return out;
}

function convertTask(row: Row): Row {
  return withLists(row, [
    ["acceptanceCriteriaJson", "acceptanceCriteria"],
    ["dependenciesJson", "dependencies"],
    ["relatedFilesJson", "relatedFiles"],
  ]);
}

function truthy(value: unknown): boolean {
  return !(value === 0 || value === null || value === undefined || value === 0n);
}

function convertAgent(row: Row): Row {
  return { ...row, enabled: truthy(row.enabled), autoApprove: truthy(row.autoApprove) };
}

function convertMemoryNote(row: Row): Row {
  return withLists(row, [
    ["tagsJson", "tags"],
    ["linksJson", "links"],
  ]);
}

// Files named in database rows are served only from the log and memory folders of this server's
// own project (the folder that holds its .tandrel/mcp-server) and of the projects the application
// knows, so a planted row cannot turn this server into a reader of any file the user can read
// (keys, credentials, other projects' sources).
const SERVED_FOLDERS = [
  [".tandrel", "logs"],
  [".tandrel", "memory"],
] as const;

function realPathOrUndefined(p: string): string | undefined {
  try {
    return fs.realpathSync(p);
  } catch {
    return undefined;
  }
}

// The project this copy of the server was written into: its source lies in
// <project>/.tandrel/mcp-server/mcp.
function ownProject(): string | undefined {
  const packageDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
  const hidden = path.dirname(packageDir);
  if (path.basename(packageDir) !== "mcp-server" || path.basename(hidden) !== ".tandrel") return undefined;
  return path.dirname(hidden);
}

function servedRoots(): string[] {
  const projects: string[] = [];
  const own = ownProject();
  if (own) projects.push(own);
  for (const row of all("SELECT path FROM projects")) {
    if (typeof row.path === "string" && row.path !== "" && path.isAbsolute(row.path)) projects.push(row.path);
  }
  const roots: string[] = [];
  for (const given of projects) {
    const project = realPathOrUndefined(given);
    if (!project) continue;
    for (const parts of SERVED_FOLDERS) {
      const expected = path.join(project, ...parts);
      // A folder reached through a link would serve whatever the link points at.
      if (realPathOrUndefined(expected) === expected && !roots.includes(expected)) roots.push(expected);
    }
  }
  return roots;
}

function isInside(file: string, roots: string[]): boolean {
  return roots.some((root) => file.startsWith(root + path.sep));
}

class OutsideServedFolders extends Error {
  constructor(file: string) {
    super(
      `Refusing to read ${file}: it is not inside the .tandrel/logs or .tandrel/memory folder ` +
        "of this project or of a project known to Tandrel",
    );
  }
}

// The real path of an open descriptor, where the system can tell it.
function descriptorPath(fd: number): string | undefined {
  try {
    return fs.readlinkSync(`/proc/self/fd/${fd}`);
  } catch {
    return undefined;
  }
}

class NotServedAlone extends Error {
  constructor(file: string) {
    super(
      `Refusing to read ${file}: it has other names (hard links) that may lie outside the ` +
        ".tandrel/logs and .tandrel/memory folders",
    );
  }
}

// Bytes read for `units` UTF-16 code units of text: a code unit takes at most three bytes of
// UTF-8 (a four-byte character gives two units), and a cut character costs three more.
function bytesFor(units: number): number {
  return units * 3 + 3;
}

// What one read of a served file gives: the bytes of the part asked for, and whether that is the
// whole file.
interface FilePart {
  bytes: Buffer;
  whole: boolean;
}

// Opens a file named by a row after checking where it really lies: first by its real path, so
// nothing outside is even opened, then by the opened descriptor, so a link swapped in between
// cannot redirect the read, then by its link count, since a hard link's other names may lie
// anywhere. O_NONBLOCK keeps a planted FIFO from hanging the server. Only `limit` bytes are read,
// from the start or the end, asynchronously, so a huge log costs neither memory nor the other
// calls' time.
async function readServedPart(file: string, limit: number, from: "start" | "end"): Promise<FilePart> {
  const roots = servedRoots();
  const real = await fs.promises.realpath(file);
  if (!isInside(real, roots)) throw new OutsideServedFolders(file);
  const handle = await fs.promises.open(real, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    const opened = descriptorPath(handle.fd) ?? real;
    if (!isInside(opened, roots)) throw new OutsideServedFolders(file);
    const info = await handle.stat();
    if (!info.isFile()) {
      // A folder fails with the reading error; a FIFO nobody writes reads as empty.
      const buffer = Buffer.alloc(Math.min(limit, 65536));
      const { bytesRead } = await handle.read(buffer, 0, buffer.length, null);
      return { bytes: buffer.subarray(0, bytesRead), whole: bytesRead < buffer.length };
    }
    if (info.nlink > 1) throw new NotServedAlone(file);
    const size = info.size;
    const length = Math.min(size, limit);
    const position = from === "end" ? size - length : 0;
    const buffer = Buffer.alloc(length);
    let done = 0;
    while (done < length) {
      const { bytesRead } = await handle.read(buffer, done, length - done, position + done);
      if (bytesRead === 0) break;
      done += bytesRead;
    }
    return { bytes: buffer.subarray(0, done), whole: length === size };
  } finally {
    await handle.close();
  }
}

// Whether a byte continues a UTF-8 character started before it.
function isContinuation(byte: number): boolean {
  return (byte & 0xc0) === 0x80;
}

const TAIL_MARK = "\n...[truncated head; tail kept]";

async function readLogTail(file: unknown, maxChars: number): Promise<string | null> {
  if (typeof file !== "string" || file === "") return null;
  if (!fs.existsSync(file)) return null;
  const part = await readServedPart(file, bytesFor(maxChars), "end");
  let bytes = part.bytes;
  if (!part.whole) {
    // The read began inside the file: start at the first byte that begins a character, where
    // decoding agrees with a decoding of the whole file.
    let start = 0;
    while (start < bytes.length && start < 3 && isContinuation(bytes[start])) start++;
    bytes = bytes.subarray(start);
  }
  const text = bytes.toString("utf8");
  if (part.whole && text.length <= maxChars) return text;
  return text.slice(text.length - maxChars) + TAIL_MARK;
}

const NOTE_MAX_CHARS = 30000;

function errorMessage(error: unknown): string {
  const message = error instanceof Error ? error.message : "";
  return message !== "" ? message : "unknown error";
}

async function readNoteContent(notePath: unknown): Promise<string | null> {
  if (typeof notePath !== "string" || notePath === "") return null;
  if (!fs.existsSync(notePath)) return null;
  let text: string;
  let whole: boolean;
  try {
    const part = await readServedPart(notePath, bytesFor(NOTE_MAX_CHARS), "start");
    // A character cut at the end of the read decodes to U+FFFD past the part that is kept.
    text = part.bytes.toString("utf8");
    whole = part.whole;
  } catch (error) {
    if (error instanceof OutsideServedFolders || error instanceof NotServedAlone) throw error;
    return `(failed to read ${notePath}: ${errorMessage(error)})`;
  }
  if (whole && text.length <= NOTE_MAX_CHARS) return text;
  return text.slice(0, NOTE_MAX_CHARS) + "\n...[truncated]";
}

function parseSettingValue(text: unknown): unknown {
  if (typeof text !== "string" || text === "") return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export const tools: ToolDefinition[] = [
  defineTool(
    "list_projects",
    "List local projects opened in Tandrel, newest-first by lastOpenedAt.",
    { limit: limitSchema(100, "Default 25") },
    ({ limit }) => {
      const projects = all(
        "SELECT * FROM projects ORDER BY lastOpenedAt DESC LIMIT ?",
        effectiveLimit(limit, 25, 100),
      );
      return { count: projects.length, projects };
    },
  ),
  defineTool(
    "get_project",
    "Get full project record (name, path, framework, package manager, timestamps).",
    { projectId: z.string() },
    ({ projectId }) => {
      const project = one("SELECT * FROM projects WHERE id = ?", projectId);
      if (!project) throw new Error(`Project ${projectId} not found`);
      return project;
    },
  ),
  defineTool(
    "list_workspaces",
    "List workspaces (saved layouts) for a project, with their tabs nested.",
    { projectId: z.string() },
    ({ projectId }) => {
      const rows = all("SELECT * FROM workspaces WHERE projectId = ? ORDER BY updatedAt DESC", projectId);
      const tabs = all(
        "SELECT * FROM workspace_tabs WHERE workspaceId IN (SELECT id FROM workspaces WHERE projectId = ?) ORDER BY createdAt ASC",
        projectId,
      );
      const workspaces = rows.map((ws) => ({ ...ws, tabs: tabs.filter((tab) => tab.workspaceId === ws.id) }));
      return { count: workspaces.length, workspaces };
    },
  ),
  defineTool(
    "list_missions",
    "List missions for a project, optionally filtered by status (draft / planned / running / completed / failed / cancelled).",
    {
      projectId: z.string(),
      status: statusEnum(MISSION_STATUSES).optional(),
      limit: limitSchema(50),
    },
    ({ projectId, status, limit }) => {
      // The project id is required, so even an empty one filters.
      let sql = "SELECT * FROM missions WHERE projectId = ?";
      const params: unknown[] = [projectId];
      if (status) {
        sql += ` AND ${STATUS_MATCH}`;
        params.push(MISSION_STATUSES[status]);
      }
      sql += " ORDER BY updatedAt DESC LIMIT ?";
      const missions = all(sql, ...params, effectiveLimit(limit, 25, 50));
      return { count: missions.length, missions };
    },
  ),
  defineTool(
    "get_mission",
    "Get a mission + all its tasks. The primary way to see what the user is currently working on in Tandrel.",
    { missionId: z.string().describe("Returns mission + its tasks") },
    ({ missionId }) => {
      const mission = one("SELECT * FROM missions WHERE id = ?", missionId);
      if (!mission) throw new Error(`Mission ${missionId} not found`);
      const tasks = all("SELECT * FROM tasks WHERE missionId = ? ORDER BY createdAt ASC", missionId);
      return { ...mission, tasks: tasks.map(convertTask) };
    },
  ),
  defineTool(
    "list_tasks",
    "List tasks filtered by missionId, projectId, assignedAgentId, and/or status. Useful for finding the next pending/ready task or tasks assigned to a specific agent.",
    {
      missionId: z.string().optional(),
      projectId: z.string().optional(),
      assignedAgentId: z.string().optional(),
      status: statusEnum(TASK_STATUSES).optional(),
      limit: limitSchema(100),
    },
    ({ missionId, projectId, assignedAgentId, status, limit }) => {
      const { sql, params } = selectWhere(
        "SELECT * FROM tasks",
        [
          ["missionId = ?", missionId],
          ["projectId = ?", projectId],
          ["assignedAgentId = ?", assignedAgentId],
          [STATUS_MATCH, status && TASK_STATUSES[status]],
        ],
        "ORDER BY createdAt DESC LIMIT ?",
      );
      const tasks = all(sql, ...params, effectiveLimit(limit, 50, 100)).map(convertTask);
      return { count: tasks.length, tasks };
    },
  ),
  defineTool(
    "get_task",
    "Full task detail - acceptance criteria, dependencies, related files, compiled prompt, result summary, error output.",
    { taskId: z.string() },
    ({ taskId }) => {
      const task = one("SELECT * FROM tasks WHERE id = ?", taskId);
      if (!task) throw new Error(`Task ${taskId} not found`);
      return convertTask(task);
    },
  ),
  defineTool(
    "list_agents",
    "List agents configured for a project (Codex / Claude Code / Aider / OpenCode / Gemini / Custom).",
    { projectId: z.string(), enabledOnly: z.boolean().optional().describe("Default false") },
    ({ projectId, enabledOnly }) => {
      const sql = enabledOnly
        ? "SELECT * FROM agents WHERE projectId = ? AND enabled = 1 ORDER BY name ASC"
        : "SELECT * FROM agents WHERE projectId = ? ORDER BY name ASC";
      const agents = all(sql, projectId).map(convertAgent);
      return { count: agents.length, agents };
    },
  ),
  defineTool(
    "get_agent",
    "Full agent config (role, CLI type, command template, system prompt, autoApprove, etc.).",
    { agentId: z.string() },
    ({ agentId }) => {
      const agent = one("SELECT * FROM agents WHERE id = ?", agentId);
      if (!agent) throw new Error(`Agent ${agentId} not found`);
      return convertAgent(agent);
    },
  ),
  defineTool(
    "list_terminal_panes",
    "Active terminal panes - what's running, on which workspace, for which task. Use status filter to find live ones.",
    {
      workspaceId: z.string().optional(),
      status: z.enum(PANE_STATUSES).optional(),
      limit: limitSchema(100),
    },
    ({ workspaceId, status, limit }) => {
      const { sql, params } = selectWhere(
        "SELECT * FROM terminal_panes",
        [
          ["workspaceId = ?", workspaceId],
          [STATUS_MATCH, status],
        ],
        "ORDER BY updatedAt DESC LIMIT ?",
      );
      const panes = all(sql, ...params, effectiveLimit(limit, 50, 100));
      return { count: panes.length, panes };
    },
  ),
  defineTool(
    "list_command_blocks",
    "Recent command invocations inside a pane (or for a task / mission). Each block has exit code + paths to stdout/stderr log files.",
    {
      terminalPaneId: z.string().optional(),
      missionId: z.string().optional(),
      taskId: z.string().optional(),
      limit: limitSchema(50, "Default 20, most recent first"),
    },
    ({ terminalPaneId, missionId, taskId, limit }) => {
      const { sql, params } = selectWhere(
        "SELECT * FROM command_blocks",
        [
          ["terminalPaneId = ?", terminalPaneId],
          ["missionId = ?", missionId],
          ["taskId = ?", taskId],
        ],
        "ORDER BY startedAt DESC LIMIT ?",
      );
      const blocks = all(sql, ...params, effectiveLimit(limit, 20, 50));
      return { count: blocks.length, blocks };
    },
  ),
  defineTool(
    "read_command_output",
    "Read stdout and/or stderr from a command block's log files. Returns the last `maxChars` so a long running task's tail is visible. Default 8000 chars.",
    {
      commandBlockId: z.string(),
      stream: z.enum(["stdout", "stderr", "both"]).optional().describe("Default both"),
      // 0 would keep an empty tail and mark every log as truncated.
      maxChars: z.number().int().min(1).max(50000).optional().describe("Default 8000"),
    },
    async ({ commandBlockId, stream, maxChars }) => {
      const block = one(
        "SELECT id, stdoutPath, stderrPath, command, exitCode FROM command_blocks WHERE id = ?",
        commandBlockId,
      );
      if (!block) throw new Error(`Command block ${commandBlockId} not found`);
      const which = stream ?? "both";
      const max = maxChars ?? 8000;
      return {
        commandBlockId: block.id,
        command: block.command,
        exitCode: block.exitCode,
        stdout: which === "stderr" ? undefined : await readLogTail(block.stdoutPath, max),
        stderr: which === "stdout" ? undefined : await readLogTail(block.stderrPath, max),
      };
    },
  ),
  defineTool(
    "list_agent_runs",
    "Agent run records - when an agent started, status, summary, error. Filter by mission / task / agent.",
    {
      missionId: z.string().optional(),
      taskId: z.string().optional(),
      agentId: z.string().optional(),
      limit: limitSchema(50),
    },
    ({ missionId, taskId, agentId, limit }) => {
      const { sql, params } = selectWhere(
        "SELECT * FROM agent_runs",
        [
          ["missionId = ?", missionId],
          ["taskId = ?", taskId],
          ["agentId = ?", agentId],
        ],
        "ORDER BY startedAt DESC LIMIT ?",
      );
      const runs = all(sql, ...params, effectiveLimit(limit, 25, 50));
      return { count: runs.length, runs };
    },
  ),
  defineTool(
    "list_memory_notes",
    "Project-local memory notes from `.tandrel/memory/`. Filter by tag.",
    {
      projectId: z.string(),
      tag: z.string().optional().describe("Filter by tag substring match"),
      limit: limitSchema(100),
    },
    ({ projectId, tag, limit }) => {
      const rows = all(
        "SELECT * FROM memory_index WHERE projectId = ? ORDER BY updatedAt DESC LIMIT ?",
        projectId,
        effectiveLimit(limit, 50, 100),
      ).map(convertMemoryNote);
      const wanted = given(tag) ? tag.toLowerCase() : undefined;
      const notes = wanted
        ? rows.filter((note) =>
            (note.tags as unknown[]).some((t) => String(t).toLowerCase().includes(wanted)),
          )
        : rows;
      return { count: notes.length, notes };
    },
  ),
  defineTool(
    "get_memory_note",
    "Fetch one memory note's metadata + file contents (up to 30k chars).",
    { memoryId: z.string().describe("Returns metadata + file contents") },
    async ({ memoryId }) => {
      const row = one("SELECT * FROM memory_index WHERE id = ?", memoryId);
      if (!row) throw new Error(`Memory note ${memoryId} not found`);
      const note = convertMemoryNote(row);
      const notePath = typeof row.path === "string" ? row.path : "";
      return { ...note, content: await readNoteContent(row.path), absolutePath: path.resolve(notePath) };
    },
  ),
  defineTool(
    "get_settings",
    "Application-level settings stored as JSON in the SQLite settings table.",
    {},
    () => {
      // No prototype, so a stored key such as "__proto__" stays an ordinary member.
      const settings: Record<string, unknown> = Object.create(null);
      for (const row of all("SELECT key, valueJson FROM settings")) {
        settings[String(row.key)] = parseSettingValue(row.valueJson);
      }
      return settings;
    },
  ),
];
