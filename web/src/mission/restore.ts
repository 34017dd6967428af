// After the saved workspace is read: settle what did not survive the last run, then show the
// screen that was shown, and from then on follow the panes' programs as they change.
import { onForegroundChange } from "../agents/foreground";
import { commands } from "../bridge/invoke";
import type { PersistenceHandle } from "../store/persistence";
import type { WorkspaceStoreApi } from "../store/workspaceStore";
import { foregroundFollower, settleRestoredWorkspace } from "./programs";

/** The panes whose processes run now; undefined when the native side cannot say. */
async function livePanes(): Promise<Set<string> | undefined> {
  try {
    const cwds = await commands.getCwds();
    return new Set(Object.keys(cwds ?? {}));
  } catch {
    return undefined;
  }
}

export function restoreAfterLoad(store: WorkspaceStoreApi, persistence: Pick<PersistenceHandle, "loaded" | "savedView">): () => void {
  let stopped = false;
  const offForeground = onForegroundChange(foregroundFollower(store));
  void persistence.loaded.then(async () => {
    const live = await livePanes();
    if (stopped) return;
    // Without an answer nothing is taken for gone: the board stays as it was saved.
    if (live) settleRestoredWorkspace(store, live);
    // The screen comes back after the settling, so no pane starts for a program that is gone;
    // a screen the user chose meanwhile is kept.
    const view = persistence.savedView();
    if (view && store.getState().view === "welcome") store.getState().setView(view);
  });
  return () => {
    stopped = true;
    offForeground();
  };
}
