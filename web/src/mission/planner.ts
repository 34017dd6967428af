// The mission planner: a goal in plain words becomes a mission of five fixed tasks, a director
// agent of the tool the goal names, a pane for it and the prompt it starts with. Planning is
// local and deterministic; the goal only fills in texts.
import { oneShotTemplate } from "../agents/catalog";
import { leadingCharacters } from "../lib/text";
import type { Agent, CliType, Mission, Pane, Project, ProjectSummary, Task } from "../store/types";

export const MAX_TITLE_LENGTH = 72;
export const SCOUT_RELATED_FILES = 5;
export const PROMPT_IMPORTANT_FILES = 8;

export interface PlannedTask {
  title: string;
  description: string;
  type: Task["type"];
  priority: Task["priority"];
  acceptanceCriteria: string[];
  relatedFiles: string[];
}

export interface Plan {
  title: string;
  tasks: PlannedTask[];
}

/** The goal up to its first sentence end, at most 72 characters; "New mission" when nothing is left. */
export function missionTitle(goal: string): string {
  const end = goal.search(/[.!?]/);
  const head = leadingCharacters(end === -1 ? goal : goal.slice(0, end), MAX_TITLE_LENGTH);
  return head.trim() === "" ? "New mission" : head;
}

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

export function importantFiles(scan: ProjectSummary | null | undefined): string[] {
  return stringList(scan?.importantFiles);
}

export function planMission(goal: string, scan: ProjectSummary | null | undefined): Plan {
  return {
    title: missionTitle(goal),
    tasks: [
      {
        title: "Scout the project architecture",
        description:
          "Inspect the project structure, identify major entrypoints, existing patterns, and risk areas before implementation.",
        type: "research",
        priority: "high",
        acceptanceCriteria: ["Architecture summary produced", "Relevant files identified", "Risks called out"],
        relatedFiles: importantFiles(scan).slice(0, SCOUT_RELATED_FILES),
      },
      {
        title: "Implement focused feature improvements",
        description: goal,
        type: "feature",
        priority: "high",
        acceptanceCriteria: ["Changes stay scoped to the mission", "Core user-facing behavior works", "Existing patterns are followed"],
        relatedFiles: [],
      },
      {
        title: "Improve interface polish and loading states",
        description: "Refine visible UI quality, empty states, loading states, spacing, and copy where relevant to the mission.",
        type: "design",
        priority: "medium",
        acceptanceCriteria: ["UI remains responsive", "No overlapping text", "Visual changes are consistent"],
        relatedFiles: [],
      },
      {
        title: "Run checks and fix obvious failures",
        description: "Run detected lint, test, typecheck, and build commands where available; fix failures caused by mission work.",
        type: "test",
        priority: "high",
        acceptanceCriteria: ["Relevant checks run or blockers documented", "Mission-caused failures fixed", "Results summarized"],
        relatedFiles: [],
      },
      {
        title: "Review final diff",
        description: "Review changed files for regressions, unrelated edits, safety issues, and follow-up work.",
        type: "review",
        priority: "high",
        acceptanceCriteria: ["Diff reviewed", "Risks documented", "Next steps suggested"],
        relatedFiles: [],
      },
    ],
  };
}

export interface BuiltMission {
  mission: Mission;
  tasks: Task[];
}

/** The mission and its tasks with fresh ids, all stamped with one time. */
export function buildMission(
  input: { projectId: string; goal: string; summary: string; plan: Plan },
  newId: () => string,
  now: string,
): BuiltMission {
  const mission: Mission = {
    id: newId(),
    projectId: input.projectId,
    title: input.plan.title,
    userPrompt: input.goal,
    summary: input.summary,
    status: "Ready",
    riskLevel: "medium",
    createdAt: now,
    updatedAt: now,
  };
  const tasks = input.plan.tasks.map(
    (t): Task => ({
      id: newId(),
      missionId: mission.id,
      projectId: input.projectId,
      title: t.title,
      description: t.description,
      acceptanceCriteria: [...t.acceptanceCriteria],
      type: t.type,
      priority: t.priority,
      status: "Backlog",
      dependencies: [],
      relatedFiles: [...t.relatedFiles],
      commandPrompt: "",
      createdAt: now,
      updatedAt: now,
    }),
  );
  return { mission, tasks };
}

/** The tool the goal names, tested in a fixed order; Codex when it names none. */
export function directorTool(goal: string): CliType {
  const g = goal.toLowerCase();
  if (/\bclaude/.test(g) || /anthropic\b/.test(g)) return "claude";
  if (/\bgemini\b/.test(g)) return "gemini";
  if (/\bopencode/.test(g) || /open code\b/.test(g)) return "opencode";
  if (/\baider\b/.test(g)) return "aider";
  if (/\bcustom\b/.test(g)) return "custom";
  return "codex";
}

export function directorName(tool: CliType): string {
  return tool === "custom" ? "Custom" : tool.charAt(0).toUpperCase() + tool.slice(1);
}

export interface Director {
  agent: Agent;
  /** The agent is one of the roster's (its state is updated at dispatch). */
  inRoster: boolean;
}

/** The roster's coordinator of that tool, else any enabled agent of it, else a stand-alone one. */
export function chooseDirector(tool: CliType, roster: readonly Agent[], projectId: string): Director {
  const ofTool = roster.filter((a) => a.enabled && a.cliType === tool);
  const found = ofTool.find((a) => a.role === "Coordinator") ?? ofTool[0];
  if (found) return { agent: found, inRoster: true };
  let command: string = tool;
  if (tool === "custom") {
    const enabled = roster.filter((a) => a.enabled);
    command = (enabled.find((a) => a.role === "Coordinator") ?? enabled[0])?.command ?? "codex";
  }
  return {
    inRoster: false,
    agent: {
      id: `corvane-director-${tool}`,
      projectId,
      name: directorName(tool),
      role: "Coordinator",
      cliType: tool,
      command,
      commandTemplate: oneShotTemplate(tool),
      systemPrompt: "",
      maxInstances: 1,
      autoApprove: false,
      enabled: true,
      status: "idle",
    },
  };
}

/** The first pane that is free for the director; undefined when a new pane is needed. A pane
 *  that keeps its agent's interactive session stays that agent's, to be resumed there. */
export function directorPane(panes: readonly Pane[], directorId: string): Pane | undefined {
  return panes.find((p) => p.status !== "running" && p.sessionId === undefined && (p.agentId === undefined || p.agentId === directorId));
}

function orUnknown(...values: (string | undefined)[]): string {
  for (const v of values) if (typeof v === "string" && v !== "") return v;
  return "unknown";
}

export function directorPrompt(input: {
  project: Pick<Project, "name" | "path" | "framework" | "packageManager">;
  scan: ProjectSummary | null | undefined;
  tool: CliType;
  goal: string;
  taskTitles: readonly string[];
}): string {
  const { project, scan } = input;
  const languages = stringList(scan?.languages);
  const files = importantFiles(scan).slice(0, PROMPT_IMPORTANT_FILES);
  const scanText = (v: unknown) => (typeof v === "string" ? v : undefined);
  return [
    `You are the Corvane coordinator director running in ${project.name}.`,
    `Director CLI: ${input.tool}.`,
    `Project path: ${project.path}.`,
    `Framework: ${orUnknown(scanText(scan?.framework) || project.framework)}.`,
    `Package manager: ${orUnknown(scanText(scan?.packageManager) || project.packageManager)}.`,
    `Languages: ${languages.length > 0 ? languages.join(", ") : "unknown"}.`,
    `Important files: ${files.length > 0 ? files.join(", ") : "not scanned"}.`,
    "",
    "User goal:",
    input.goal,
    "",
    "Initial mission tasks:",
    ...input.taskTitles.map((title, i) => `${i + 1}. ${title}`),
    "",
    "Coordinate the work across the available AI terminals. Gather missing context first, launch or instruct specialist agents when useful, keep tasks scoped, and report blockers and verification clearly.",
  ].join("\n");
}

export function missionSummary(projectName: string, goal: string): string {
  return `Corvane coordinator mission for ${projectName}: ${goal}`;
}

export function directorReply(name: string, tool: CliType, taskCount: number): string {
  return `${name} is directing this mission through ${tool}. I created ${taskCount} tasks and launched the director terminal.`;
}

/** The mission the coordinator shows: the active one, else the newest. */
export function activeMission(missions: readonly Mission[], activeMissionId: string | undefined): Mission | undefined {
  return missions.find((m) => m.id === activeMissionId) ?? newestMission(missions);
}

function newestMission(missions: readonly Mission[]): Mission | undefined {
  let best: Mission | undefined;
  for (const m of missions) if (!best || m.createdAt > best.createdAt) best = m;
  return best ?? missions[0];
}
