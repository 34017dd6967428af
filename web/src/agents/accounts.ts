// Choosing the provider account an agent launches with.
import type { Agent, ProviderAccount } from "../store/types";

/** Remaining usage of an account; Infinity when no limit is tracked (limit 0 or less). */
export function remainingUsage(account: ProviderAccount): number {
  if (!(account.usageLimit > 0)) return Number.POSITIVE_INFINITY;
  return Math.max(0, account.usageLimit - account.usageUsed);
}

/** "<n> left" for an account with a limit, else "untracked". */
export function usageText(account: ProviderAccount): string {
  return account.usageLimit > 0 ? `${Math.max(0, account.usageLimit - account.usageUsed)} left` : "untracked";
}

/** The enabled accounts of the agent's provider, most remaining usage first (stable on ties). */
export function candidateAccounts(agent: Pick<Agent, "cliType">, accounts: readonly ProviderAccount[]): ProviderAccount[] {
  if (agent.cliType !== "codex" && agent.cliType !== "claude") return [];
  return accounts
    .filter((a) => a.enabled && a.provider === agent.cliType)
    .map((account, index) => ({ account, index, left: remainingUsage(account) }))
    .sort((a, b) => (a.left === b.left ? a.index - b.index : b.left - a.left))
    .map((c) => c.account);
}

/** The agent's own account when it is a candidate, else the first candidate, else none. */
export function chooseAccount(
  agent: Pick<Agent, "cliType" | "accountId">,
  accounts: readonly ProviderAccount[],
): ProviderAccount | undefined {
  const candidates = candidateAccounts(agent, accounts);
  return candidates.find((a) => a.id === agent.accountId) ?? candidates[0];
}

/** The names of the account's variables that apply to a launch: those whose value is not blank. */
export function accountEnvNames(account: ProviderAccount | undefined): string[] {
  if (!account) return [];
  return Object.entries(account.env ?? {})
    .filter(([, value]) => typeof value === "string" && value.trim() !== "")
    .map(([name]) => name);
}
