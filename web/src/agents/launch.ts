// Preparing an agent's launch: the shell that will read the line, the account's environment
// file, then the line itself. The pane start and the coordinator call these.
import type { Agent, ProviderAccount } from "../store/types";
import { accountEnvNames, chooseAccount } from "./accounts";
import { interactiveCommand, oneShotCommand, type AccountEnvLaunch } from "./commands";
import { defaultShellKind, type ShellDescriptor, type ShellKind } from "./quoting";

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

let shellKindPromise: Promise<ShellKind> | undefined;

/**
 * The kind of the native default shell (the one `run_command` starts), asked once per page.
 * A failed or odd reply gives "unknown", whose quoting every supported shell reads alike.
 */
export function nativeShellKind(invoke: Invoke): Promise<ShellKind> {
  shellKindPromise ??= invoke("detect_shells").then(
    (reply) => (Array.isArray(reply) ? defaultShellKind(reply as ShellDescriptor[]) : "unknown"),
    () => "unknown" as ShellKind,
  );
  return shellKindPromise;
}

/** Forgets the cached shell kind (tests). */
export function resetShellKindCache(): void {
  shellKindPromise = undefined;
}

function isEnvLaunch(value: unknown): value is AccountEnvLaunch {
  const v = value as Partial<AccountEnvLaunch> | null;
  return typeof v?.file === "string" && typeof v.launcher === "string" && v.file !== "" && v.launcher !== "";
}

/** Asks the native side to put the account's variables into a private file for one launch. */
export async function prepareAccountEnv(invoke: Invoke, account: ProviderAccount | undefined): Promise<AccountEnvLaunch | undefined> {
  if (!account || accountEnvNames(account).length === 0) return undefined;
  const reply = await invoke("prepare_account_env", { accountId: account.id });
  if (!isEnvLaunch(reply)) throw new Error("The provider account's environment could not be prepared");
  return reply;
}

export interface PreparedLine {
  command: string;
  account?: ProviderAccount;
}

/** The line that starts `agent` in a pane, with its chosen account's environment. */
export async function prepareInteractiveLaunch(
  invoke: Invoke,
  agent: Agent,
  accounts: readonly ProviderAccount[],
): Promise<PreparedLine> {
  const account = chooseAccount(agent, accounts);
  const shell = await nativeShellKind(invoke);
  const accountEnv = await prepareAccountEnv(invoke, account);
  return { command: interactiveCommand(agent, account, { shell, accountEnv }), account };
}

/** The line that runs `agent` once on `prompt`, with its chosen account's environment. */
export async function prepareOneShotLaunch(
  invoke: Invoke,
  agent: Agent,
  prompt: string,
  accounts: readonly ProviderAccount[],
): Promise<PreparedLine> {
  const account = chooseAccount(agent, accounts);
  const shell = await nativeShellKind(invoke);
  const accountEnv = await prepareAccountEnv(invoke, account);
  return { command: oneShotCommand(agent, prompt, account, { shell, accountEnv }), account };
}
