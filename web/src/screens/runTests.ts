// Where Review's "Run tests" types the test command: only into a pane whose shell is at its
// prompt, so the line never lands in an agent's prompt or a running program; else into a new
// shell pane made for it.
import { errorMessage } from "../bridge/bridge";
import type { PaneForeground } from "../bridge/invoke";
import type { Pane } from "../store/types";

export const TEST_COMMAND = "npm test";
/** Title of the shell pane made for the tests when no pane's shell is free. */
export const TESTS_PANE_TITLE = "Tests";
/** How a native side without the foreground query answers it. */
const NO_FOREGROUND_COMMAND = "Command get_pane_foreground not found";

export type ShellState = "at-prompt" | "busy" | "unknown";

/** Whether the pane's shell is at its prompt; "unknown" where that cannot be asked. */
export async function shellState(paneId: string, ask: (paneId: string) => Promise<PaneForeground>): Promise<ShellState> {
  try {
    const answer = await ask(paneId);
    return answer && answer.atShell === true ? "at-prompt" : "busy";
  } catch (e) {
    return errorMessage(e).includes(NO_FOREGROUND_COMMAND) ? "unknown" : "busy";
  }
}

export interface RunTestsDeps {
  panes(): Pane[];
  ask(paneId: string): Promise<PaneForeground>;
  /** A new shell pane in `cwd`, its id. */
  createPane(cwd: string, title: string): string;
  run(paneId: string, command: string, cwd: string): Promise<unknown>;
  /** The pane's program started by `run` is running. */
  started(paneId: string): void;
}

export type RunTestsResult = { ok: true; paneId: string; title: string; created: boolean } | { ok: false; message: string };

/** Types the test command into the first running pane without an agent whose shell is at its
 *  prompt, or into a new shell pane. */
export async function runTests(projectPath: string, deps: RunTestsDeps): Promise<RunTestsResult> {
  for (const pane of deps.panes()) {
    if (pane.agentId || pane.status !== "running") continue;
    if ((await shellState(pane.id, deps.ask)) !== "at-prompt") continue;
    try {
      await deps.run(pane.id, TEST_COMMAND, projectPath);
      return { ok: true, paneId: pane.id, title: pane.title, created: false };
    } catch {
      // That shell did not take the line: the tests go to a pane of their own.
      break;
    }
  }
  let paneId: string | undefined;
  try {
    paneId = deps.createPane(projectPath, TESTS_PANE_TITLE);
    // No process in the new pane yet: the command starts a shell there and types the line.
    await deps.run(paneId, TEST_COMMAND, projectPath);
    deps.started(paneId);
    return { ok: true, paneId, title: TESTS_PANE_TITLE, created: true };
  } catch (e) {
    return { ok: false, message: errorMessage(e) };
  }
}

export function runTestsMessage(result: RunTestsResult): string {
  if (!result.ok) return `Tests not started: no pane could take them (${result.message}).`;
  return result.created
    ? `Running "${TEST_COMMAND}" in a new shell pane, "${result.title}".`
    : `Running "${TEST_COMMAND}" in the shell of pane "${result.title}".`;
}
