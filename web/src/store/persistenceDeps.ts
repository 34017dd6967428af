// The native commands the persistence loop uses, gathered so the loop can be given others.
import { commands as all } from "../bridge/invoke";
import { errorMessage } from "../bridge/bridge";
import type { PersistenceBackend } from "./persistence";

export const commands: PersistenceBackend = {
  getSettings: all.getSettings,
  updateSettings: all.updateSettings,
  updateProviderAccountEnv: all.updateProviderAccountEnv,
};

export const errorMessageOf = errorMessage;
