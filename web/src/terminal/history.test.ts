import { describe, expect, it } from "vitest";
import { createWorkspaceStore } from "../store/workspaceStore";
import { HISTORY_KEY_PREFIX, historyTail, savedHistory, startTerminalHistory } from "./history";

describe("history tail", () => {
  it.each([
    ["short text is kept whole", "a\nb\n", 10, "a\nb\n"],
    ["cut at the first line start inside the kept part", "0123\n5678\nabc", 8, "abc"],
    ["no line start: the last characters", "x".repeat(20), 5, "xxxxx"],
    ["a cut escape sequence is not kept", "\x1b[38;5;196mred\nnext", 9, "next"],
  ])("%s", (_what, text, limit, kept) => {
    expect(historyTail(text, limit)).toBe(kept);
  });
});

function fakeSettings(initial: Record<string, unknown>) {
  const values: Record<string, unknown> = { ...initial };
  return {
    values,
    getSettings: async () => ({ ...values }),
    updateSettings: async (key: string, value: unknown) => {
      values[key] = value;
    },
  };
}

describe("terminal history across restarts", () => {
  const pane = (id: string) => ({ id, workspaceId: "main", tabId: "t", title: id, cwd: "/p", shell: "", status: "idle" }) as never;

  it("keeps an earlier run's history before this run's output, and forgets closed panes", async () => {
    const store = createWorkspaceStore();
    store.setState({ panes: [pane("kept"), pane("new")] });
    const backend = fakeSettings({ [`${HISTORY_KEY_PREFIX}kept`]: "run one\r\n", [`${HISTORY_KEY_PREFIX}closed`]: "gone\r\n" });
    const history = startTerminalHistory(store, backend);
    store.getState().appendTerminalOutput("kept", "run two\r\n");
    store.getState().appendTerminalOutput("new", "first\r\n");
    await history.settle();
    history.stop();
    expect(savedHistory("kept")).toBe("run one\r\n");
    expect(backend.values).toEqual({
      [`${HISTORY_KEY_PREFIX}kept`]: "run one\r\n\r\nrun two\r\n",
      [`${HISTORY_KEY_PREFIX}new`]: "first\r\n",
      [`${HISTORY_KEY_PREFIX}closed`]: null,
    });
  });

  it("with the setting off, nothing is drawn or kept and what was saved is cleared", async () => {
    const store = createWorkspaceStore();
    store.setState({ panes: [pane("off-pane")] });
    const backend = fakeSettings({
      workspaceState: { settings: { terminalRestoreHistory: false } },
      [`${HISTORY_KEY_PREFIX}off-pane`]: "secret output\r\n",
    });
    store.setState({ settings: { ...store.getState().settings, terminalRestoreHistory: false } });
    const history = startTerminalHistory(store, backend);
    store.getState().appendTerminalOutput("off-pane", "more\r\n");
    await history.settle();
    history.stop();
    expect(savedHistory("off-pane")).toBe("");
    expect(backend.values[`${HISTORY_KEY_PREFIX}off-pane`]).toBeNull();
  });
});
