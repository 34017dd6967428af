// The cloud-sync view store: created once per run and kept while the Settings page is closed,
// so the last status shows again at once when the section reopens.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { errorMessage } from "../bridge/bridge";
import { invoke as bridgeInvoke } from "../bridge/invoke";
import { saveStatusStore, type SaveOutcome } from "../store/saveStatus";

export interface CloudSyncStatus {
  pendingChanges: number;
  lastSyncAt: string | null;
  lastError: string | null;
  configured: boolean;
  keySource: string;
}

export interface CloudSyncKeyStatus {
  configured: boolean;
  source: string;
}

export interface CloudSyncVerifyResult {
  verified: boolean;
  email: string | null;
  plan: string | null;
  error: string | null;
}

export interface CloudSyncView {
  status: CloudSyncStatus | null;
  keyStatus: CloudSyncKeyStatus | null;
  verify: CloudSyncVerifyResult | null;
  loading: boolean;
  savingKey: boolean;
  syncing: boolean;
  error: string | null;
  refresh(): Promise<void>;
  saveKey(apiKey: string): Promise<void>;
  removeKey(): Promise<void>;
  verifyKey(): Promise<void>;
  syncNow(): Promise<void>;
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Why the last check of the key failed; null when it passed or none ran. A rejected key
 *  stays reported until a later check succeeds: a refresh of the status does not clear it. */
export function verifyErrorText(verify: CloudSyncVerifyResult | null): string | null {
  if (!verify || verify.verified) return null;
  return verify.error ?? "API key could not be verified";
}

/** What the Status row reports: the section's own error, a failed key check, the sync's last error. */
export function statusError(view: Pick<CloudSyncView, "error" | "verify" | "status">): string | null {
  return view.error ?? verifyErrorText(view.verify) ?? view.status?.lastError ?? null;
}

/** How often the open section reads the status again, so a push of the background sync (every
 *  10 s) shows in "Last sync" without reopening the section. */
export const STATUS_POLL_MS = 10000;

export function createCloudSyncStore(
  invoke: Invoke = bridgeInvoke,
  beforeSync: () => Promise<SaveOutcome> = () => saveStatusStore.getState().flush(),
): StoreApi<CloudSyncView> {
  return createStore<CloudSyncView>()((set, get) => ({
    status: null,
    keyStatus: null,
    verify: null,
    loading: false,
    savingKey: false,
    syncing: false,
    error: null,

    refresh: async () => {
      set({ error: null, loading: true });
      try {
        const [status, keyStatus] = await Promise.all([invoke("cloud_sync_status"), invoke("cloud_sync_api_key_status")]);
        set({ status: status as CloudSyncStatus, keyStatus: keyStatus as CloudSyncKeyStatus });
      } catch (error) {
        set({ error: errorMessage(error) });
      } finally {
        set({ loading: false });
      }
    },

    saveKey: async (apiKey) => {
      set({ error: null, savingKey: true });
      try {
        const keyStatus = await invoke("set_cloud_sync_api_key", { apiKey });
        set({ keyStatus: keyStatus as CloudSyncKeyStatus });
      } catch (error) {
        set({ error: errorMessage(error), savingKey: false });
        return;
      }
      try {
        set({ verify: (await invoke("verify_cloud_sync_api_key", {})) as CloudSyncVerifyResult });
      } catch (error) {
        // The key was saved but not checked: that stays visible, as a rejection would.
        set({ verify: { verified: false, email: null, plan: null, error: errorMessage(error) } });
      }
      await get().refresh();
      set({ savingKey: false });
    },

    removeKey: async () => {
      set({ error: null, savingKey: true });
      try {
        const keyStatus = await invoke("delete_cloud_sync_api_key");
        set({ keyStatus: keyStatus as CloudSyncKeyStatus, verify: null });
        await get().refresh();
      } catch (error) {
        set({ error: errorMessage(error) });
      } finally {
        set({ savingKey: false });
      }
    },

    verifyKey: async () => {
      set({ error: null });
      try {
        const verify = (await invoke("verify_cloud_sync_api_key", {})) as CloudSyncVerifyResult;
        set({ verify, error: verify.verified ? null : verifyErrorText(verify) });
      } catch (error) {
        set({ error: errorMessage(error) });
      }
    },

    syncNow: async () => {
      if (get().syncing) return;
      set({ error: null, syncing: true });
      try {
        // The sync pushes what is saved: a change just made (the project switched on, then
        // "Save changes") is written first, or the push reads the snapshot before it.
        const saved = await beforeSync();
        if (saved.error !== undefined) throw new Error(`The workspace could not be saved before syncing: ${saved.error}`);
        const status = await invoke("cloud_sync_now");
        const keyStatus = await invoke("cloud_sync_api_key_status");
        const next = status as CloudSyncStatus;
        // A push the service accepted is a later check of the key that succeeded.
        const verify = next?.lastError == null && next?.lastSyncAt ? null : get().verify;
        set({ status: next, keyStatus: keyStatus as CloudSyncKeyStatus, verify });
      } catch (error) {
        set({ error: errorMessage(error) });
      } finally {
        set({ syncing: false });
      }
    },
  }));
}

/** The run's one cloud-sync view store. */
export const cloudSyncStore = createCloudSyncStore();

export function useCloudSync<T>(selector: (s: CloudSyncView) => T): T {
  return useStore(cloudSyncStore, selector);
}

/** Whether a key is configured, and where it comes from. */
export function keyState(view: Pick<CloudSyncView, "status" | "keyStatus">): { configured: boolean; source: string } {
  const configured = view.keyStatus?.configured ?? view.status?.configured ?? false;
  const source = view.keyStatus?.source ?? view.status?.keySource ?? "none";
  return { configured, source };
}
