// How the last saves went, for the screens where the user acted: the workspace snapshot and
// each provider account's values in the credential store. One store for the run, like the
// persistence loop that fills it.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface SaveOutcome {
  /** Why the workspace snapshot was not saved; absent when it was. */
  error?: string;
  /** Per provider account: why its values were not stored. */
  credentialErrors: Record<string, string>;
}

export interface SaveStatus {
  /** The saved workspace has been loaded (a slow database start can take a while). */
  loaded: boolean;
  workspaceError: string | null;
  credentialErrors: Record<string, string>;
  /** Saves the workspace as it is now and tells how that went (set by the persistence loop). */
  flush: () => Promise<SaveOutcome>;
  /** A saved workspace could not be restored and its copy is kept aside. */
  unreadableCopy: boolean;
  /** Drops the kept copy (the user read the notice and let it go). */
  dismissUnreadable: () => Promise<void>;
}

export const NOT_RUNNING = "The saved workspace is still loading: nothing was saved yet.";

export const saveStatusStore = createStore<SaveStatus>()(() => ({
  loaded: false,
  workspaceError: null,
  credentialErrors: {},
  flush: async () => ({ error: NOT_RUNNING, credentialErrors: {} }),
  unreadableCopy: false,
  dismissUnreadable: async () => {},
}));

export function useSaveStatus<T>(selector: (s: SaveStatus) => T): T {
  return useStore(saveStatusStore, selector);
}
