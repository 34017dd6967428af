import { describe, expect, it } from "vitest";
import type { PaneForeground } from "../bridge/invoke";
import type { Pane } from "../store/types";
import { runTests, runTestsMessage } from "./runTests";

type Kind = "agent" | "at-prompt" | "busy" | "no-command" | "exited";

function setUp(kinds: Kind[], { refuse = false } = {}) {
  const panes = kinds.map((kind, i) => ({
    id: `p${i}`,
    title: `Pane ${i + 1}`,
    status: kind === "exited" ? "exited" : "running",
    ...(kind === "agent" ? { agentId: "a" } : {}),
  })) as Pane[];
  const typed: string[] = [];
  const created: string[] = [];
  const deps = {
    panes: () => panes,
    ask: async (paneId: string): Promise<PaneForeground> => {
      const kind = kinds[Number(paneId.slice(1))];
      if (kind === "no-command") throw new Error("Command get_pane_foreground not found");
      return { paneId, atShell: kind === "at-prompt", program: kind === "at-prompt" ? "bash" : "node" };
    },
    createPane: (_cwd: string, title: string) => {
      created.push(title);
      return "made";
    },
    run: async (paneId: string) => {
      if (refuse) throw new Error("no shell");
      typed.push(paneId);
    },
    started: () => {},
  };
  return { deps, typed, created };
}

describe("where Run tests types the test command", () => {
  it.each<[string, Kind[], string]>([
    ["the first shell at its prompt", ["agent", "busy", "at-prompt", "at-prompt"], "p2"],
    ["no shell free: a new shell pane", ["agent", "busy", "exited"], "made"],
    ["no foreground answer: a new shell pane", ["no-command", "no-command"], "made"],
    ["no panes: a new shell pane", [], "made"],
  ])("%s", async (_what, kinds, where) => {
    const { deps, typed, created } = setUp(kinds);
    const result = await runTests("/p", deps);
    expect(typed).toEqual([where]);
    expect(created.length).toBe(where === "made" ? 1 : 0);
    expect(runTestsMessage(result)).toContain(where === "made" ? '"Tests"' : `"Pane ${Number(where.slice(1)) + 1}"`);
  });

  it("says so when no pane could take them", async () => {
    const { deps } = setUp(["busy"], { refuse: true });
    const result = await runTests("/p", deps);
    expect(result.ok).toBe(false);
    expect(runTestsMessage(result)).toBe("Tests not started: no pane could take them (no shell).");
  });
});
