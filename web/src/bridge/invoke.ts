// The command wrapper: every native command the front end uses goes through `invoke`, which
// resolves with the reply value or rejects with an Error carrying the native message.
import { bridge, DESKTOP_REQUIRED_MESSAGE, errorMessage, FRAMEWORK_UNAVAILABLE_MESSAGE } from "./bridge";

export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CommandError";
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new CommandError(DESKTOP_REQUIRED_MESSAGE);
  try {
    return (await b.invoke(cmd, args)) as T;
  } catch (error) {
    throw new CommandError(errorMessage(error));
  }
}

/** The second wrapper, for the working-directory and shell queries: the same call inside the
 *  desktop runtime, its own message outside it. */
export async function invokeFramework<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!bridge()) throw new CommandError(FRAMEWORK_UNAVAILABLE_MESSAGE);
  return invoke<T>(cmd, args);
}

/** What runs in the foreground of a pane's terminal: its shell at the prompt (`atShell`), or
 *  another program the shell started. */
export interface PaneForeground {
  paneId: string;
  atShell: boolean;
  program: string;
}

/** Size members go only when both are known and non-zero. */
function sizeArgs(cols?: number, rows?: number): { cols?: number; rows?: number } {
  return cols && rows ? { cols, rows } : {};
}

// One typed function per command, sending exactly the arguments the command takes.
export const commands = {
  pickProjectDirectory: () => invoke<string | null>("pick_project_directory"),
  openWorkspace: (path: string) => invoke<{ project: unknown; summary: unknown }>("open_workspace", { path }),
  installGraphify: (projectPath: string) => invoke<string>("install_graphify", { projectPath }),
  listFiles: (projectId: string, path: string) => invoke<unknown>("list_files", { projectId, path }),
  readFile: (path: string) => invoke<string>("read_file", { path }),
  writeFile: (path: string, content: string) => invoke<unknown>("write_file", { path, content }),
  createFolder: (path: string) => invoke<unknown>("create_folder", { path }),
  renamePath: (oldPath: string, newPath: string) => invoke<unknown>("rename_path", { oldPath, newPath }),
  deletePath: (path: string) => invoke<unknown>("delete_path", { path }),
  readClipboardText: () => invoke<string>("read_clipboard_text"),
  writeClipboardText: (text: string) => invoke<unknown>("write_clipboard_text", { text }),
  spawnShell: (paneId: string, cwd: string, shell: string, cols?: number, rows?: number) =>
    // An empty shell is left out: the native side then starts the default shell.
    invoke<unknown>("spawn_shell", { paneId, cwd, ...(shell ? { shell } : {}), ...sizeArgs(cols, rows) }),
  runCommand: (paneId: string, command: string, cwd: string, cols?: number, rows?: number) =>
    invoke<unknown>("run_command", { paneId, command, cwd, ...sizeArgs(cols, rows) }),
  writeToProcess: (paneId: string, input: string) => invoke<unknown>("write_to_process", { paneId, input }),
  killProcess: (paneId: string) => invoke<unknown>("kill_process", { paneId }),
  resizeTerminal: (paneId: string, cols: number, rows: number) => invoke<unknown>("resize_terminal", { paneId, cols, rows }),
  acknowledgeTerminalOutput: (processId: number, charCount: number, windowChars = 0) =>
    invoke<unknown>("acknowledge_terminal_output", { processId, charCount, ...(windowChars > 0 ? { windowChars } : {}) }),
  gitStatus: (path: string) => invoke<unknown>("git_status", { path }),
  getSettings: () => invoke<Record<string, unknown>>("get_settings"),
  updateSettings: (key: string, value: unknown) => invoke<unknown>("update_settings", { key, value }),
  cloudSyncStatus: () => invoke<unknown>("cloud_sync_status"),
  cloudSyncNow: () => invoke<unknown>("cloud_sync_now"),
  cloudSyncApiKeyStatus: () => invoke<unknown>("cloud_sync_api_key_status"),
  credentialStoreStatus: () => invoke<unknown>("credential_store_status"),
  setCloudSyncApiKey: (apiKey: string) => invoke<unknown>("set_cloud_sync_api_key", { apiKey }),
  deleteCloudSyncApiKey: () => invoke<unknown>("delete_cloud_sync_api_key"),
  verifyCloudSyncApiKey: () => invoke<unknown>("verify_cloud_sync_api_key", {}),
  corvaneAuthStatus: () => invoke<unknown>("corvane_auth_status"),
  corvaneStartWebLogin: () => invoke<unknown>("corvane_start_web_login"),
  corvaneLogout: () => invoke<unknown>("corvane_logout"),
  speechToTextOnce: (lang: string, timeoutSeconds = 12) => invoke<string>("speech_to_text_once", { timeoutSeconds, lang }),
  listMemoryNotes: (projectPath: string, query: string) => invoke<string[]>("list_memory_notes", { projectPath, query }),
  readMemoryNote: (projectPath: string, title: string) => invoke<string>("read_memory_note", { projectPath, title }),
  writeMemoryNote: (projectPath: string, title: string, content: string) =>
    invoke<string>("write_memory_note", { projectPath, title, content }),
  exportReviewReport: (projectPath: string, title: string, content: string) =>
    invoke<string>("export_review_report", { projectPath, title, content }),
  getCwd: (paneId: string) => invokeFramework<string | null>("get_cwd", { paneId }),
  getCwds: () => invokeFramework<Record<string, string>>("get_cwds"),
  detectShells: () => invokeFramework<unknown[]>("detect_shells"),
  getPaneForeground: (paneId: string) => invoke<PaneForeground>("get_pane_foreground", { paneId }),
  // Provider-account credentials: the values never travel inside the settings.
  // The page names the variables whose stored values stay and never reads one back.
  updateProviderAccountEnv: (accountId: string, set: Record<string, string>, keep: string[]) =>
    invoke<null>("update_provider_account_env", { accountId, set, keep }),
  prepareAccountEnv: (accountId: string) => invoke<{ file: string; launcher: string }>("prepare_account_env", { accountId }),
} as const;

export type Commands = typeof commands;
