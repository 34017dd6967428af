// Actions that run at once (the code-graph set-up, the microphone test)
// are busy for the whole app, not for the section that started them: leaving and reopening a
// section must not let the same action start again while it runs.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export const busyActions = createStore<{ running: readonly string[] }>()(() => ({ running: [] }));

export function isBusy(action: string): boolean {
  return busyActions.getState().running.includes(action);
}

/** Runs `job` unless `action` is already running; resolves with its result, or with undefined
 *  when it did not start. */
export async function runOnce<T>(action: string, job: () => Promise<T>): Promise<T | undefined> {
  if (isBusy(action)) return undefined;
  busyActions.setState((s) => ({ running: [...s.running, action] }));
  try {
    return await job();
  } finally {
    busyActions.setState((s) => ({ running: s.running.filter((a) => a !== action) }));
  }
}

export function useBusy(action: string): boolean {
  return useStore(busyActions, (s) => s.running.includes(action));
}

export const installAction = (projectPath: string) => `install-graphify:${projectPath}`;
export const MIC_TEST_ACTION = "microphone-test";
