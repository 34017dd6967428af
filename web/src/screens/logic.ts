// What the screens compute from the store: summary chips, utilisation, task columns, the review
// report. Kept apart from the components so that it is tested on its own.
import { usageText } from "../agents";
import type { Agent, GitStatus, ProjectSummary, ProviderAccount, Task } from "../store/types";

/** "2 codexs"-style chips per tool type in order of first occurrence, then "<n> total". */
export function summaryChips(roster: readonly Agent[]): string[] {
  const counts = new Map<string, number>();
  for (const agent of roster) counts.set(agent.cliType, (counts.get(agent.cliType) ?? 0) + 1);
  const chips = [...counts].map(([type, count]) => `${count} ${type}${count > 1 ? "s" : ""}`);
  chips.push(`${roster.length} total`);
  return chips;
}

export function readyCountText(count: number): string {
  return `${count} agent${count === 1 ? "" : "s"} ready`;
}

export const TASK_COLUMNS = ["Backlog", "Ready", "Running", "Needs Review", "Complete", "Failed"] as const;

export function tasksIn(tasks: readonly Task[], status: string): Task[] {
  return tasks.filter((t) => t.status === status);
}

export function scanLines(summary: ProjectSummary | null): Array<[string, string]> {
  const text = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v : "unknown");
  const languages = Array.isArray(summary?.languages) ? (summary.languages as unknown[]).filter((l) => typeof l === "string") : [];
  const scripts = scriptNames(summary);
  return [
    ["Framework:", text(summary?.framework)],
    ["Package manager:", text(summary?.packageManager)],
    ["Languages:", languages.length > 0 ? languages.join(", ") : "unknown"],
    ["Scripts:", scripts.length > 0 ? scripts.join(", ") : "none"],
  ];
}

/** Script names of a scan: its `scripts` as a list of records with a name, or a name map. */
function scriptNames(summary: ProjectSummary | null): string[] {
  const scripts = summary?.scripts;
  if (Array.isArray(scripts)) {
    return scripts
      .map((s) => (typeof s === "string" ? s : typeof (s as { name?: unknown })?.name === "string" ? (s as { name: string }).name : ""))
      .filter((n) => n !== "");
  }
  if (scripts && typeof scripts === "object") return Object.keys(scripts);
  return [];
}

export interface Utilization {
  running: number;
  queued: number;
  completed: number;
  failed: number;
}

export function utilization(agents: readonly Agent[], tasks: readonly Task[]): Utilization {
  return {
    running: agents.filter((a) => a.status === "running").length,
    queued: tasksIn(tasks, "Ready").length,
    completed: tasksIn(tasks, "Complete").length,
    failed: tasksIn(tasks, "Failed").length,
  };
}

/** At most four enabled Codex or Claude accounts, in settings order, with their usage text. */
export function overviewAccounts(accounts: readonly ProviderAccount[]): Array<{ account: ProviderAccount; usage: string; tone: "blue" | "amber" }> {
  return accounts
    .filter((a) => a.enabled && (a.provider === "codex" || a.provider === "claude"))
    .slice(0, 4)
    .map((account) => ({ account, usage: usageText(account), tone: account.provider === "codex" ? "blue" : "amber" }));
}

/** "Label (n left)" or "Label (untracked)", as the fleet's account choice shows an account. */
export function accountChoiceText(account: ProviderAccount): string {
  return `${account.label} (${usageText(account)})`;
}

export function changedFiles(git: GitStatus | null): string[] {
  const files = git?.changedFiles;
  if (!Array.isArray(files)) return [];
  return files.map((f) => (typeof f === "string" ? f : typeof (f as { path?: unknown })?.path === "string" ? (f as { path: string }).path : String(f)));
}

export function diffText(git: GitStatus | null): string {
  const diff = typeof git?.diff === "string" ? git.diff : "";
  const stat = typeof git?.diffStat === "string" ? git.diffStat : "";
  return diff || stat;
}

export function reviewReport(projectName: string, git: GitStatus | null): string {
  const files = changedFiles(git);
  const branch = git ? String(git.branch ?? "") : "unknown";
  return [
    `# Review report: ${projectName}`,
    "",
    `Branch: ${branch}`,
    "",
    "## Changed files",
    ...(files.length > 0 ? files.map((f) => `- ${f}`) : ["No changes detected."]),
    "",
    "## Diff",
    "```diff",
    diffText(git),
    "```",
  ].join("\n");
}
