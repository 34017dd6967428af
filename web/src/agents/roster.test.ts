import { describe, expect, it } from "vitest";
import type { Agent } from "../store/types";
import { oneShotTemplate } from "./catalog";
import { buildRoster, buildRosterSlot, fleetTeam } from "./roster";
import { CODE_GRAPH_PREAMBLE, skillPrompt } from "./skills";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function existing(extra: Partial<Agent>): Agent {
  return {
    id: "keep-id",
    projectId: "old",
    name: "Lead",
    role: "Scout",
    cliType: "claude",
    command: "claude",
    commandTemplate: "claude -p {{prompt}}",
    systemPrompt: "be brief",
    maxInstances: 3,
    autoApprove: true,
    enabled: false,
    status: "failed",
    accountId: "claude-primary",
    sessionId: "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b",
    ...extra,
  };
}

describe("buildRosterSlot", () => {
  it("builds a fresh slot from nothing", () => {
    const slot = buildRosterSlot("p", 9, "opencode");
    expect(slot).toEqual({
      id: slot.id,
      projectId: "p",
      name: "OpenCode 10",
      role: "Builder",
      cliType: "opencode",
      command: "opencode",
      commandTemplate: "opencode run {{prompt}}",
      systemPrompt: "",
      maxInstances: 1,
      autoApprove: false,
      enabled: true,
      status: "idle",
    });
    expect(slot.id).toMatch(UUID);
  });

  it("keeps what the same-typed agent had, and nothing session-bound", () => {
    const slot = buildRosterSlot("p", 0, "claude", existing({}));
    expect(slot).toEqual({
      id: "keep-id",
      projectId: "p",
      name: "Lead",
      role: "Scout",
      cliType: "claude",
      command: "claude",
      commandTemplate: "claude -p {{prompt}}",
      systemPrompt: "be brief",
      maxInstances: 3,
      autoApprove: true,
      enabled: true,
      status: "idle",
      accountId: "claude-primary",
    });
  });

  it("changing the type drops the name, template and account", () => {
    const slot = buildRosterSlot("p", 2, "codex", existing({}));
    expect(slot.name).toBe("Codex 3");
    expect(slot.role).toBe("Scout");
    expect(slot.commandTemplate).toBe(oneShotTemplate("codex"));
    expect(slot.accountId).toBeUndefined();
    expect(slot.command).toBe("codex");
  });

  it.each([
    ["custom keeps the existing command", existing({ cliType: "custom", command: "my-cli --x" }), "my-cli --x"],
    ["custom from another type keeps its command too", existing({ command: "claude" }), "claude"],
  ])("%s", (_name, ex, command) => {
    expect(buildRosterSlot("p", 0, "custom", ex).command).toBe(command);
  });
});

describe("buildRoster", () => {
  it("takes each slot's type from the agent at its index, Codex past the end", () => {
    const agents = [existing({ id: "one" }), existing({ id: "two", cliType: "gemini", name: "" })];
    const roster = buildRoster("p", 4, agents);
    expect(roster.map((a) => [a.cliType, a.name, a.role])).toEqual([
      ["claude", "Lead", "Scout"],
      ["gemini", "Gemini 2", "Scout"],
      ["codex", "Codex 3", "Reviewer"],
      ["codex", "Codex 4", "Tester"],
    ]);
    expect(roster[0]!.id).toBe("one");
    expect(new Set(roster.map((a) => a.id)).size).toBe(4);
    expect(buildRoster("p", 1, agents)).toHaveLength(1);
  });
});

describe("fleet team sizes", () => {
  it("Legion makes 50 Codex agents of which the first eight are enabled", () => {
    const team = fleetTeam("p", 50);
    expect(team).toHaveLength(50);
    expect(team.filter((a) => a.enabled).map((a) => a.name)).toEqual([
      "Coordinator 1",
      "Builder 2",
      "Reviewer 3",
      "Tester 4",
      "Scout 5",
      "UI Polisher 6",
      "Refactor Agent 7",
      "Docs Agent 8",
    ]);
    expect(team[8]).toMatchObject({ name: "Coordinator 9", enabled: false, cliType: "codex", command: "codex", autoApprove: false });
  });
});

describe("skill texts", () => {
  it("joins the four sentences with blanks", () => {
    expect(skillPrompt({ name: "pdf", relativePath: "skills/pdf/SKILL.md", description: "Read PDFs." })).toBe(
      "Use the pdf skill for this task. Skill file: skills/pdf/SKILL.md Description: Read PDFs. Apply the skill instructions before continuing with the current terminal task.",
    );
    expect(CODE_GRAPH_PREAMBLE).toBe(
      "Before reading or sharing broad project context, use the graphifier to create or refresh a compact code graph. Prefer graphifier summaries, symbols, and relationships over pasting large file contents so the Codex session saves tokens. Only expand into full files when the graph does not contain enough detail for the current task.",
    );
  });
});
