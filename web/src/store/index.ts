// The workspace store, its records and its persistence: what screens import.
export * from "./types";
export * from "./workspaceStore";
export { defaultSettings, defaultProviderAccounts, DEFAULT_SYNC_API_BASE } from "./settings";
export { pathKey, displayName, isGenericName } from "./paths";
export { buildSnapshot, settingsForPersistence, paneAtRest, agentAtRest, SNAPSHOT_FIELDS } from "./snapshot";
export { startPersistence } from "./persistence";
