// The settings object: every key with its default, and the restore rule for stored settings.
import type { ProviderAccount, Settings } from "./types";

/** The sync service's address; the native sync pass has the same built-in default. */
export const DEFAULT_SYNC_API_BASE = "https://sync.tandrel.dev";

export function defaultProviderAccounts(): ProviderAccount[] {
  return [
    { id: "codex-primary", provider: "codex", label: "Codex Primary", env: {}, usageUsed: 0, usageLimit: 0, enabled: true },
    { id: "claude-primary", provider: "claude", label: "Claude Primary", env: {}, usageUsed: 0, usageLimit: 0, enabled: true },
  ];
}

export function defaultSettings(): Settings {
  return {
    maxParallelAgents: 5,
    defaultShell: "",
    requireDangerousConfirmation: true,
    autoApprove: false,
    autoInstallGraphify: false,
    autoApplyEnabledSkills: true,
    enabledSkillPaths: [],
    terminalFontSize: 11,
    providerAccounts: defaultProviderAccounts(),
    cloudSyncEnabledProjectIds: [],
    cloudSyncApiBase: DEFAULT_SYNC_API_BASE,
    appearanceThemeMode: "dark",
    appScale: 100,
    enableAppShortcuts: true,
    notificationSound: true,
    osNotifications: true,
    terminalAgentNotifications: true,
    notificationTypes: { completed: true, needsInput: true, errors: true, informational: false },
    notificationRoles: { coordinator: true, builder: true, scout: false, reviewer: true, custom: false },
    terminalShiftEnterNewline: true,
    terminalAiTitles: true,
    terminalRestoreHistory: true,
    assistantPushToTalk: true,
    assistantSpeakingSpeed: 1,
    assistantInputDevice: "System default",
    assistantLanguage: "en-US",
    mcpAutoSync: true,
    mcpSyncTargets: ["codex", "claude"],
    skillSyncTargets: ["codex", "claude"],
  };
}

const NULL_FALLS_BACK: readonly (keyof Settings)[] = [
  "enabledSkillPaths",
  "autoApplyEnabledSkills",
  "providerAccounts",
  "mcpSyncTargets",
  "skillSyncTargets",
];

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The defaults overlaid key by key with stored settings. Throws on a shape that cannot be
 *  restored, so the caller treats the snapshot as unreadable instead of half-restoring it. */
export function restoreSettings(stored: unknown): Settings {
  const base = defaultSettings();
  if (stored === undefined || stored === null) return base;
  if (!isPlainObject(stored)) throw new Error("settings is not an object");
  const out: Record<string, unknown> = { ...base, ...stored };
  for (const key of NULL_FALLS_BACK) {
    if (stored[key] === null) out[key] = base[key];
  }
  for (const key of ["enabledSkillPaths", "providerAccounts", "mcpSyncTargets", "skillSyncTargets", "cloudSyncEnabledProjectIds"] as const) {
    if (out[key] !== null && out[key] !== undefined && !Array.isArray(out[key])) throw new Error(`settings.${key} is not a list`);
  }
  const accounts = out.providerAccounts as unknown[] | null;
  if (Array.isArray(accounts)) {
    out.providerAccounts = accounts.map((a) => {
      if (!isPlainObject(a)) throw new Error("a provider account is not an object");
      if (a.env !== undefined && a.env !== null && !isPlainObject(a.env)) throw new Error("a provider account's env is not an object");
      const env: Record<string, string> = {};
      for (const [k, v] of Object.entries((a.env as Record<string, unknown> | null) ?? {})) env[k] = typeof v === "string" ? v : "";
      return { ...a, env } as unknown as ProviderAccount;
    });
  }
  for (const key of ["notificationTypes", "notificationRoles"] as const) {
    const s = stored[key];
    if (s === undefined || s === null) out[key] = base[key];
    else if (!isPlainObject(s)) throw new Error(`settings.${key} is not an object`);
    else out[key] = { ...base[key], ...s };
  }
  return out as unknown as Settings;
}
