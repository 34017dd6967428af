// The native commands the persistence loop uses, gathered so the loop can be given others.
import { commands as all } from "../bridge/invoke";
import { errorMessage } from "../bridge/bridge";

/** What the persistence loop needs of the native side. */
export interface PersistenceBackend {
  getSettings(): Promise<Record<string, unknown>>;
  updateSettings(key: string, value: unknown): Promise<unknown>;
  /** Stores the typed values `set`, keeps the stored values of `keep`, drops every other name. */
  updateProviderAccountEnv(accountId: string, set: Record<string, string>, keep: string[]): Promise<unknown>;
}

export const commands: PersistenceBackend = {
  getSettings: all.getSettings,
  updateSettings: all.updateSettings,
  updateProviderAccountEnv: all.updateProviderAccountEnv,
};

export const errorMessageOf = errorMessage;
