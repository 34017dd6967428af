import { describe, expect, it } from "vitest";
import { buildRoster } from "../agents";
import type { GitStatus, ProviderAccount, Task } from "../store/types";
import { accountChoiceText, overviewAccounts, readyCountText, reviewReport, scanLines, summaryChips, utilization } from "./logic";

describe("roster summary", () => {
  it("counts each type in order of first occurrence, then the total", () => {
    const roster = buildRoster("p", 4, []);
    roster[1] = { ...roster[1]!, cliType: "claude" };
    expect(summaryChips(roster)).toEqual(["3 codexs", "1 claude", "4 total"]);
    expect(summaryChips([])).toEqual(["0 total"]);
    expect([readyCountText(1), readyCountText(0), readyCountText(4)]).toEqual(["1 agent ready", "0 agents ready", "4 agents ready"]);
  });
});

describe("project scan lines", () => {
  it.each([
    [null, ["unknown", "unknown", "unknown", "none"]],
    [{ name: "a", path: "/a", framework: "vite", packageManager: "npm", languages: ["TypeScript", "CSS"], scripts: { test: "vitest", build: "vite build" } }, ["vite", "npm", "TypeScript, CSS", "test, build"]],
    [{ name: "a", path: "/a", framework: "", languages: [], scripts: [{ name: "dev", command: "vite" }] }, ["unknown", "unknown", "unknown", "dev"]],
  ])("%j", (summary, values) => {
    expect(scanLines(summary).map(([, v]) => v)).toEqual(values);
    expect(scanLines(summary).map(([l]) => l)).toEqual(["Framework:", "Package manager:", "Languages:", "Scripts:"]);
  });
});

const acct = (id: string, provider: string, used: number, limit: number, enabled = true) =>
  ({ id, provider, label: id, env: {}, usageUsed: used, usageLimit: limit, enabled }) as ProviderAccount;

describe("fleet utilisation", () => {
  it("counts running agents and tasks by status", () => {
    const tasks = ["Ready", "Ready", "Complete", "Failed", "Cancelled"].map((status, i) => ({ id: `t${i}`, status }) as Task);
    expect(utilization([{ status: "running" }, { status: "idle" }] as never, tasks)).toEqual({ running: 1, queued: 2, completed: 1, failed: 1 });
  });

  it("shows at most four enabled codex or claude accounts, blue for codex and amber for claude", () => {
    const accounts = [acct("a", "codex", 10, 100), acct("off", "codex", 0, 0, false), acct("b", "claude", 0, 0), acct("x", "other", 0, 0), acct("c", "codex", 0, 0), acct("d", "claude", 1, 2), acct("e", "codex", 0, 0)];
    expect(overviewAccounts(accounts).map(({ account, usage, tone }) => [account.id, usage, tone])).toEqual([
      ["a", "90 left", "blue"],
      ["b", "untracked", "amber"],
      ["c", "untracked", "blue"],
      ["d", "1 left", "amber"],
    ]);
    expect(accountChoiceText(acct("Main", "codex", 20, 50))).toBe("Main (30 left)");
    expect(accountChoiceText(acct("Free", "codex", 20, 0))).toBe("Free (untracked)");
  });
});

describe("review report", () => {
  it("has the exact lines with a git status", () => {
    const git = { branch: "main", changedFiles: ["src/a.ts", "README.md"], diff: "diff --git a/x b/x\n+1", diffStat: "1 file" } as GitStatus;
    expect(reviewReport("shop", git).split("\n")).toEqual([
      "# Review report: shop",
      "",
      "Branch: main",
      "",
      "## Changed files",
      "- src/a.ts",
      "- README.md",
      "",
      "## Diff",
      "```diff",
      "diff --git a/x b/x",
      "+1",
      "```",
    ]);
    expect(reviewReport("shop", { branch: "dev", changedFiles: [], diff: "", diffStat: " 1 file changed" }).split("\n").slice(8, 10)).toEqual(["```diff", " 1 file changed"]);
  });

  it("says unknown and no changes without a git status", () => {
    expect(reviewReport("shop", null)).toBe(
      ["# Review report: shop", "", "Branch: unknown", "", "## Changed files", "No changes detected.", "", "## Diff", "```diff", "", "```"].join("\n"),
    );
  });
});
