// The persistence loop: restore the saved workspace at start, then save the snapshot back,
// debounced, one write at a time, retried a few times.
//
// A load that fails holds every save back and keeps retrying the load: saving the initial
// state after a failed load would overwrite the user's whole saved workspace. A stored value
// that cannot be restored is copied aside before anything new is written over it.
import { commands, errorMessageOf } from "./persistenceDeps";
import { buildSnapshot, qualifiesForRestore, SNAPSHOT_FIELDS } from "./snapshot";
import type { ProviderAccount, WorkspaceSnapshot } from "./types";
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
export const DB_INITIALIZING = "Database is still initializing";
export const SETTINGS_KEY = "workspaceState";
export const UNREADABLE_KEY = "workspaceState.unreadable";

export interface PersistenceBackend {
  getSettings(): Promise<Record<string, unknown>>;
  updateSettings(key: string, value: unknown): Promise<unknown>;
  storeProviderAccountEnv(accountId: string, env: Record<string, string>): Promise<unknown>;
  readProviderAccountEnv(accountId: string): Promise<Record<string, string>>;
}

export interface PersistenceHandle {
  /** Save the last scheduled snapshot now (page hidden, unload). */
  saveNow(): void;
  /** Stop the loop: timers off, one last save, no more watching. */
  stop(): void;
  isLoaded(): boolean;
  /** Resolves once a load has succeeded (tests and the frame wait on it). */
  loaded: Promise<void>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Env values with sorted names, as one text, to tell whether the credential store is current. */
function envKey(env: Record<string, string>): string {
  return JSON.stringify(Object.keys(env).sort().map((k) => [k, env[k]]));
}

const EMPTY_ENV_KEY = envKey({});

function hasValues(env: Record<string, string>): boolean {
  return Object.values(env).some((v) => v !== "");
}

/** What goes to the credential store: only variables that have a value. A name without a
 *  value is already in the snapshot, and writing it would replace values that a credential
 *  store reported as empty only because it could not be reached. */
function secretValues(env: Record<string, string>): Record<string, string> {
  return Object.fromEntries(Object.entries(env).filter(([, v]) => v !== ""));
}

interface Pending {
  snapshot: WorkspaceSnapshot;
  accounts: ProviderAccount[];
}

export function startPersistence(
  store: WorkspaceStoreApi,
  backend: PersistenceBackend = commands,
  warn: (message: string, error: unknown) => void = (m, e) => console.warn(m, e),
): PersistenceHandle {
  let loaded = false;
  let stopped = false;
  let pending: Pending | undefined;
  let debounceTimer: ReturnType<typeof setTimeout> | undefined;
  let maxWaitTimer: ReturnType<typeof setTimeout> | undefined;
  let saving = false;
  let saveWanted = false;
  // What the credential store is known to hold per account (read back or written by us).
  const knownEnv = new Map<string, string>();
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

  /** Read each account's environment values back from the credential store. */
  async function restoreCredentials(): Promise<void> {
    const accounts = store.getState().settings.providerAccounts;
    const restored = await Promise.all(
      accounts.map(async (account): Promise<ProviderAccount> => {
        try {
          const stored = (await backend.readProviderAccountEnv(account.id)) ?? {};
          knownEnv.set(account.id, envKey(stored));
          const env: Record<string, string> = {};
          for (const name of Object.keys(account.env)) env[name] = "";
          Object.assign(env, stored);
          // A snapshot written before the values moved out still holds them: they win, and
          // move into the credential store with the next save.
          for (const [name, value] of Object.entries(account.env)) if (value !== "") env[name] = value;
          return { ...account, env };
        } catch {
          // Unknown: leave the credential store alone unless values are entered here.
          return account;
        }
      }),
    );
    const s = store.getState();
    store.setState({
      settings: {
        ...s.settings,
        providerAccounts: s.settings.providerAccounts.map((a) => restored.find((r) => r.id === a.id) ?? a),
      },
    });
  }

  async function loadOnce(): Promise<void> {
    const reply = await getSettingsPatiently();
    const value = reply?.[SETTINGS_KEY];
    if (value !== undefined && value !== null) {
      let restored = false;
      let unreadable = false;
      try {
        restored = qualifiesForRestore(value) && store.getState().hydratePersistedWorkspace(value);
        unreadable = !restored;
      } catch {
        unreadable = true;
      }
      if (unreadable) await backend.updateSettings(UNREADABLE_KEY, value);
    }
    await restoreCredentials();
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
    // Values still in the stored snapshot leave it at once.
    const accounts = store.getState().settings.providerAccounts;
    if (accounts.some((a) => hasValues(a.env) && envKey(secretValues(a.env)) !== knownEnv.get(a.id))) schedule(store.getState());
  }

  function clearTimers() {
    if (debounceTimer !== undefined) clearTimeout(debounceTimer);
    if (maxWaitTimer !== undefined) clearTimeout(maxWaitTimer);
    debounceTimer = maxWaitTimer = undefined;
  }

  function schedule(state: WorkspaceData) {
    pending = { snapshot: buildSnapshot(state), accounts: state.settings.providerAccounts };
    if (debounceTimer !== undefined) clearTimeout(debounceTimer);
    debounceTimer = setTimeout(save, SAVE_DEBOUNCE_MS);
    if (maxWaitTimer === undefined) maxWaitTimer = setTimeout(save, SAVE_MAX_WAIT_MS);
  }

  async function storeCredentials(accounts: ProviderAccount[]) {
    for (const account of accounts) {
      const secret = secretValues(account.env);
      const key = envKey(secret);
      if (key === (knownEnv.get(account.id) ?? EMPTY_ENV_KEY)) continue;
      await backend.storeProviderAccountEnv(account.id, secret);
      knownEnv.set(account.id, key);
    }
    for (const id of [...knownEnv.keys()]) {
      if (accounts.some((a) => a.id === id)) continue;
      if (knownEnv.get(id) !== EMPTY_ENV_KEY) await backend.storeProviderAccountEnv(id, {});
      knownEnv.delete(id);
    }
  }

  async function write(job: Pending) {
    let lastError: unknown;
    for (let attempt = 1; attempt <= SAVE_ATTEMPTS; attempt++) {
      try {
        // Credentials first: a snapshot without values must not land before the values are safe.
        await storeCredentials(job.accounts);
        await backend.updateSettings(SETTINGS_KEY, job.snapshot);
        return;
      } catch (error) {
        lastError = error;
        await sleep(SAVE_RETRY_STEP_MS * attempt);
      }
    }
    warn("Failed to save workspace state", lastError);
    if (pending === job) pending = undefined;
  }

  function save() {
    if (!loaded || !pending) return;
    clearTimers();
    if (saving) {
      saveWanted = true;
      return;
    }
    saving = true;
    const job = pending;
    void write(job).finally(() => {
      saving = false;
      if (saveWanted) {
        saveWanted = false;
        save();
      }
    });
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

  return {
    saveNow: save,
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
  };
}
