// The persistence loop: restore the saved workspace at start, then save the snapshot back,
// debounced, one write at a time, retried a few times.
//
// A load that fails holds every save back and keeps retrying the load: saving the initial
// state after a failed load would overwrite the user's whole saved workspace. A stored value
// that cannot be restored is copied aside before anything new is written over it.
//
// A save that fails is kept and tried again, and how each save went is told to the screens
// (saveStatus): nothing may look saved that is not. Provider-account values go to the
// credential store by name; the page never reads a stored value back. A value the credential
// store refused is not sent again by later saves until the user changes it or saves by hand:
// every attempt can bring up a keyring dialog.
import { commands, errorMessageOf, type PersistenceBackend } from "./persistenceDeps";
import { NOT_RUNNING as NOT_LOADED, saveStatusStore, type SaveOutcome } from "./saveStatus";
import { buildSnapshot, qualifiesForRestore, restoredView, SNAPSHOT_FIELDS, STORED_VALUE } from "./snapshot";
import type { ProviderAccount, ViewName, WorkspaceSnapshot } from "./types";
import type { WorkspaceData, WorkspaceStoreApi } from "./workspaceStore";

export const SAVE_DEBOUNCE_MS = 350;
export const SAVE_MAX_WAIT_MS = 2000;
export const SAVE_ATTEMPTS = 3;
export const SAVE_RETRY_STEP_MS = 150;
export const LOAD_RETRY_MS = 250;
export const LOAD_MAX_INITIALIZING_FAILURES = 12;
/** Background load retries after a failed load back off from the first to the last. */
export const RELOAD_FIRST_MS = 500;
export const RELOAD_MAX_MS = 5000;
/** A save that failed every attempt is tried again later (a database locked by another
 *  program frees up), backing off from the first wait to the last. */
export const RESAVE_FIRST_MS = 1000;
export const RESAVE_MAX_MS = 5000;
export const DB_INITIALIZING = "Database is still initializing";
export const SETTINGS_KEY = "workspaceState";
export const UNREADABLE_KEY = "workspaceState.unreadable";

export type { PersistenceBackend } from "./persistenceDeps";

export interface PersistenceHandle {
  /** Save the last scheduled snapshot now (page hidden, unload). */
  saveNow(): void;
  /** Save the store as it is now; resolves with how that save went. */
  flush(): Promise<SaveOutcome>;
  /** Resolves once the last change has been written, or the last try failed (closing the app). */
  settle(): Promise<void>;
  /** Stop the loop: timers off, one last save, no more watching. */
  stop(): void;
  isLoaded(): boolean;
  /** Resolves once a load has succeeded (tests and the frame wait on it). */
  loaded: Promise<void>;
  /** The screen shown when the restored workspace was saved (the restore itself shows welcome). */
  savedView(): ViewName | undefined;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** An account's variables as the page holds them, as one text, to tell what changed. */
function envKey(env: Record<string, string>): string {
  return JSON.stringify(Object.keys(env).sort().map((k) => [k, env[k]]));
}

const EMPTY_ENV_KEY = envKey({});
/** The refused change of an account that was removed: its values leaving the store. */
const REMOVED = "removed";

/** The page's form of an account whose values are all in the credential store. */
function storedForm(env: Record<string, string>): Record<string, string> {
  return Object.fromEntries(Object.keys(env).map((name) => [name, STORED_VALUE]));
}

interface Pending {
  /** The store as it was to be saved. Its snapshot is made when it is written, not at every
   *  change: a restored workspace can be tens of megabytes, and a burst of changes saves once. */
  state: WorkspaceData;
  accounts: ProviderAccount[];
  /** Which change this is: a flush waits for the save of its own change or a later one. */
  generation: number;
}

interface Known {
  key: string;
  names: string[];
}

export function startPersistence(
  store: WorkspaceStoreApi,
  backend: PersistenceBackend = commands,
  warn: (message: string, error: unknown) => void = (m, e) => console.warn(m, e),
): PersistenceHandle {
  let loaded = false;
  let stopped = false;
  let pending: Pending | undefined;
  let generation = 0;
  let debounceTimer: ReturnType<typeof setTimeout> | undefined;
  let maxWaitTimer: ReturnType<typeof setTimeout> | undefined;
  let resaveTimer: ReturnType<typeof setTimeout> | undefined;
  let resaveDelay = RESAVE_FIRST_MS;
  let saving: Promise<void> | undefined;
  let saveWanted = false;
  let lastFailed = false;
  let viewAtSave: ViewName | undefined;
  const waiters: { generation: number; resolve: (outcome: SaveOutcome) => void }[] = [];
  // What the credential store holds per account, in the page's form, and the names it holds.
  const knownEnv = new Map<string, Known>();
  // Values an older snapshot still held, until the credential store has taken them: a save must
  // not drop them from the snapshot while they exist nowhere else.
  const unmoved = new Map<string, Record<string, string>>();
  // What the credential store refused per account (the page's form of the values, or REMOVED)
  // and its words; a hand-made save (flush) sends it once more.
  const refused = new Map<string, { key: string; error: string }>();
  let retryRefused = false;
  let resolveLoaded!: () => void;
  const loadedPromise = new Promise<void>((r) => (resolveLoaded = r));

  async function getSettingsPatiently(): Promise<Record<string, unknown>> {
    for (let failures = 0; failures < LOAD_MAX_INITIALIZING_FAILURES; ) {
      try {
        return await backend.getSettings();
      } catch (error) {
        if (!errorMessageOf(error).includes(DB_INITIALIZING)) throw error;
        failures += 1;
        await sleep(LOAD_RETRY_MS);
      }
    }
    return backend.getSettings();
  }

  /** The saved names stand for values in the credential store. A snapshot written before the
   *  values moved out still holds them: they stay, and move out with the next save. */
  function markStoredValues(): void {
    const s = store.getState();
    const accounts = s.settings.providerAccounts.map((account) => {
      const names = Object.keys(account.env);
      knownEnv.set(account.id, { key: envKey(storedForm(account.env)), names });
      const env: Record<string, string> = {};
      for (const [name, value] of Object.entries(account.env)) env[name] = value === "" ? STORED_VALUE : value;
      const held = Object.fromEntries(Object.entries(account.env).filter(([, v]) => v !== ""));
      if (Object.keys(held).length > 0) unmoved.set(account.id, held);
      return { ...account, env };
    });
    store.setState({ settings: { ...s.settings, providerAccounts: accounts } });
  }

  /** The state when the page began to load: what the user does while a slow start loads is
   *  kept over the saved workspace, and saved once the load is done. */
  const atStart: WorkspaceData = store.getState();

  async function loadOnce(): Promise<void> {
    const reply = await getSettingsPatiently();
    const value = reply?.[SETTINGS_KEY];
    if (value !== undefined && value !== null) {
      let restored = false;
      let unreadable = false;
      try {
        restored = qualifiesForRestore(value) && store.getState().hydratePersistedWorkspace(value, atStart);
        unreadable = !restored;
        if (restored) viewAtSave = restoredView(value);
      } catch {
        unreadable = true;
      }
      if (unreadable) await backend.updateSettings(UNREADABLE_KEY, value);
      if (unreadable) saveStatusStore.setState({ unreadableCopy: true });
    }
    // The copy stays, and is told, until the user dismisses it.
    const kept = reply?.[UNREADABLE_KEY];
    if (kept !== undefined && kept !== null) saveStatusStore.setState({ unreadableCopy: true });
    markStoredValues();
  }

  async function dismissUnreadable(): Promise<void> {
    await backend.updateSettings(UNREADABLE_KEY, null);
    saveStatusStore.setState({ unreadableCopy: false });
  }

  async function load(): Promise<void> {
    let delay = RELOAD_FIRST_MS;
    while (!stopped) {
      try {
        await loadOnce();
        break;
      } catch {
        await sleep(delay);
        delay = Math.min(delay * 2, RELOAD_MAX_MS);
      }
    }
    if (stopped) return;
    loaded = true;
    resolveLoaded();
    saveStatusStore.setState({ loaded: true });
    // Values still in the stored snapshot leave it at once, and changes the user made while
    // it loaded are saved.
    const now = store.getState();
    const settingChanged = (Object.keys(now.settings) as (keyof typeof now.settings)[]).some(
      (k) => k !== "providerAccounts" && now.settings[k] !== atStart.settings[k],
    );
    const userChanged = settingChanged || SNAPSHOT_FIELDS.some((f) => f !== "settings" && f !== "view" && now[f] !== atStart[f]);
    if (userChanged || now.settings.providerAccounts.some((a) => envKey(a.env) !== knownEnv.get(a.id)?.key)) schedule(now);
  }

  function clearTimers() {
    if (debounceTimer !== undefined) clearTimeout(debounceTimer);
    if (maxWaitTimer !== undefined) clearTimeout(maxWaitTimer);
    if (resaveTimer !== undefined) clearTimeout(resaveTimer);
    debounceTimer = maxWaitTimer = resaveTimer = undefined;
  }

  function schedule(state: WorkspaceData) {
    pending = { state, accounts: state.settings.providerAccounts, generation: ++generation };
    if (debounceTimer !== undefined) clearTimeout(debounceTimer);
    debounceTimer = setTimeout(save, SAVE_DEBOUNCE_MS);
    if (maxWaitTimer === undefined) maxWaitTimer = setTimeout(save, SAVE_MAX_WAIT_MS);
  }

  /** Each account's changed values to the credential store; a refusal is that account's
   *  alone and holds nothing else back. */
  async function storeCredentials(accounts: ProviderAccount[], retry: boolean): Promise<Record<string, string>> {
    const errors: Record<string, string> = {};
    const heldBack = (id: string, key: string): boolean => {
      const before = refused.get(id);
      if (!before || before.key !== key || retry) return false;
      errors[id] = before.error;
      return true;
    };
    const refusedNow = (id: string, key: string, error: unknown) => {
      errors[id] = errorMessageOf(error);
      refused.set(id, { key, error: errors[id] });
    };
    for (const id of [...refused.keys()]) {
      if (!accounts.some((a) => a.id === id) && refused.get(id)?.key !== REMOVED) refused.delete(id);
    }
    for (const account of accounts) {
      const key = envKey(account.env);
      if (key === (knownEnv.get(account.id)?.key ?? EMPTY_ENV_KEY)) {
        refused.delete(account.id);
        continue;
      }
      if (heldBack(account.id, key)) continue;
      const set: Record<string, string> = {};
      const keep: string[] = [];
      // A name without a value holds nothing: it leaves the credential store.
      for (const [name, value] of Object.entries(account.env)) {
        if (value === STORED_VALUE) keep.push(name);
        else if (value !== "") set[name] = value;
      }
      try {
        await backend.updateProviderAccountEnv(account.id, set, keep);
        knownEnv.set(account.id, { key, names: [...keep, ...Object.keys(set)] });
        unmoved.delete(account.id);
        refused.delete(account.id);
      } catch (error) {
        refusedNow(account.id, key, error);
      }
    }
    for (const id of [...knownEnv.keys()]) {
      if (accounts.some((a) => a.id === id)) continue;
      if (heldBack(id, REMOVED)) continue;
      try {
        if (knownEnv.get(id)?.key !== EMPTY_ENV_KEY) await backend.updateProviderAccountEnv(id, {}, []);
        knownEnv.delete(id);
        refused.delete(id);
      } catch (error) {
        refusedNow(id, REMOVED, error);
      }
    }
    return errors;
  }

  /** The snapshot names, for each account, only the variables the credential store holds:
   *  a value it refused must not come back after a restart as if it were stored. */
  function snapshotOfStored(job: Pending): WorkspaceSnapshot {
    const snapshot = buildSnapshot(job.state);
    const providerAccounts = snapshot.settings.providerAccounts.map((account) => {
      const known = knownEnv.get(account.id);
      const names = known ? known.names : [];
      const env: Record<string, string> = Object.fromEntries(names.map((name) => [name, ""]));
      const held = unmoved.get(account.id);
      if (held && job.accounts.some((a) => a.id === account.id)) Object.assign(env, held);
      return { ...account, env };
    });
    return { ...snapshot, settings: { ...snapshot.settings, providerAccounts } };
  }

  async function write(job: Pending): Promise<SaveOutcome> {
    let lastError: unknown;
    let credentialErrors: Record<string, string> = {};
    const retry = retryRefused;
    retryRefused = false;
    for (let attempt = 1; attempt <= SAVE_ATTEMPTS; attempt++) {
      // Credentials first: the snapshot names what the credential store then holds.
      credentialErrors = await storeCredentials(job.accounts, retry && attempt === 1);
      try {
        await backend.updateSettings(SETTINGS_KEY, snapshotOfStored(job));
        return { credentialErrors };
      } catch (error) {
        lastError = error;
        if (attempt < SAVE_ATTEMPTS) await sleep(SAVE_RETRY_STEP_MS * attempt);
      }
    }
    warn("Failed to save workspace state", lastError);
    return { error: errorMessageOf(lastError), credentialErrors };
  }

  function finished(job: Pending, outcome: SaveOutcome) {
    lastFailed = outcome.error !== undefined;
    if (!lastFailed && pending === job) pending = undefined;
    saveStatusStore.setState({ workspaceError: outcome.error ?? null, credentialErrors: outcome.credentialErrors });
    for (let i = waiters.length - 1; i >= 0; i--) {
      if (waiters[i].generation > job.generation) continue;
      waiters[i].resolve(outcome);
      waiters.splice(i, 1);
    }
    if (!lastFailed) {
      resaveDelay = RESAVE_FIRST_MS;
    } else if (!stopped && resaveTimer === undefined) {
      // Kept, and tried again: the change is not lost because one moment refused it.
      resaveTimer = setTimeout(() => {
        resaveTimer = undefined;
        save();
      }, resaveDelay);
      resaveDelay = Math.min(resaveDelay * 2, RESAVE_MAX_MS);
    }
  }

  function save() {
    if (!loaded || !pending) return;
    clearTimers();
    if (saving) {
      saveWanted = true;
      return;
    }
    const job = pending;
    saving = write(job)
      .then((outcome) => finished(job, outcome))
      .finally(() => {
        saving = undefined;
        // The follow-up starts before anything else can look: a wait for the last save (the
        // app closing) then never sees a moment with nothing in flight.
        if (saveWanted) {
          saveWanted = false;
          save();
        }
      });
  }

  async function flush(): Promise<SaveOutcome> {
    // Before the load nothing is written (it would overwrite the saved workspace); the change
    // is kept and saved once the load is done, but it is not saved now.
    if (!loaded) return { error: NOT_LOADED, credentialErrors: {} };
    const result = new Promise<SaveOutcome>((resolve) => waiters.push({ generation: generation + 1, resolve }));
    retryRefused = true;
    schedule(store.getState());
    save();
    return result;
  }

  async function settle(): Promise<void> {
    save();
    while (saving) {
      await saving;
      // A write that failed every attempt is not retried here: closing must end.
      if (lastFailed && !saving) return;
    }
  }

  const unsubscribe = store.subscribe((state, prev) => {
    if (!loaded || stopped) return;
    if (SNAPSHOT_FIELDS.some((f) => state[f] !== prev[f])) schedule(state);
  });

  const onVisibility = () => {
    if (document.visibilityState === "hidden") save();
  };
  const onUnload = () => save();
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisibility);
  if (typeof window !== "undefined") {
    window.addEventListener("pagehide", onUnload);
    window.addEventListener("beforeunload", onUnload);
  }

  void load();
  saveStatusStore.setState({ flush, dismissUnreadable });

  return {
    saveNow: save,
    flush,
    settle,
    stop() {
      if (stopped) return;
      clearTimers();
      save();
      stopped = true;
      unsubscribe();
      if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisibility);
      if (typeof window !== "undefined") {
        window.removeEventListener("pagehide", onUnload);
        window.removeEventListener("beforeunload", onUnload);
      }
    },
    isLoaded: () => loaded,
    loaded: loadedPromise,
    savedView: () => viewAtSave,
  };
}
