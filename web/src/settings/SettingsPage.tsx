// The Settings page: a working copy of the store's settings, edited by the sections and saved
// on "Save changes" (the store first, then one settings row per key).
import { Check, Save, X } from "lucide-react";
import { useEffect, useState, type ComponentType } from "react";
import { commands } from "../bridge/invoke";
import { errorMessage } from "../bridge/bridge";
import { saveStatusStore, type SaveOutcome } from "../store/saveStatus";
import { settingsForPersistence } from "../store/snapshot";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import type { Settings } from "../store/types";
import { AccountSection, ApiKeysSection, CloudSyncSection } from "./account";
import { Button, type Message } from "./controls";
import { credentialErrorText, isDirty } from "./logic";
import {
  AppearanceSection,
  AssistantSection,
  McpSection,
  NotificationsSection,
  ShortcutsSection,
  SkillSyncSection,
  TerminalSection,
  type Ops,
} from "./sections";
import "./settings.css";

export type SectionId = "account" | "appearance" | "shortcuts" | "notifications" | "terminal" | "apiKeys" | "cloudSync" | "jarvis" | "mcp" | "skillsSync";

export const SECTIONS: readonly { id: SectionId; label: string; view: ComponentType<{ ops: Ops }> }[] = [
  { id: "account", label: "Account", view: AccountSection },
  { id: "appearance", label: "Appearance", view: AppearanceSection },
  { id: "shortcuts", label: "Shortcuts", view: ShortcutsSection },
  { id: "notifications", label: "Notifications", view: NotificationsSection },
  { id: "terminal", label: "Terminal Behavior", view: TerminalSection },
  { id: "apiKeys", label: "API Keys", view: ApiKeysSection },
  { id: "cloudSync", label: "Cloud Sync", view: CloudSyncSection },
  { id: "jarvis", label: "Assistant", view: AssistantSection },
  { id: "mcp", label: "MCP Servers", view: McpSection },
  { id: "skillsSync", label: "Skill Sync", view: SkillSyncSection },
];

/** Why a save did not take, or undefined when everything was stored: the workspace snapshot
 *  (through the persistence loop) and every key as its own settings row. Provider accounts go
 *  out with variable names only. */
export async function saveSettings(
  working: Settings,
  writeKey: (key: string, value: unknown) => Promise<unknown>,
  flush: () => Promise<SaveOutcome> = saveStatusStore.getState().flush,
): Promise<string | undefined> {
  workspaceStore.getState().updateSettings(working);
  const persisted = settingsForPersistence(working);
  const [outcome, ...rows] = await Promise.allSettled([flush(), ...Object.entries(persisted).map(([key, value]) => writeKey(key, value))]);
  if (outcome.status === "rejected") return errorMessage(outcome.reason);
  if (outcome.value.error !== undefined) return outcome.value.error;
  const refused = Object.keys(outcome.value.credentialErrors);
  if (refused.length > 0) return credentialErrorText(working, refused[0], outcome.value.credentialErrors[refused[0]]);
  const failed = rows.find((r): r is PromiseRejectedResult => r.status === "rejected");
  return failed ? errorMessage(failed.reason) : undefined;
}

/** What is true of the connection now: offline, or signed in to the account or not. */
export function connectionText(online: boolean, account: "checking" | "signed-in" | "signed-out"): { text: string; on: boolean } {
  if (!online) return { text: "Offline", on: false };
  if (account === "checking") return { text: "Checking account…", on: false };
  return account === "signed-in" ? { text: "Signed in", on: true } : { text: "Not signed in", on: false };
}

function ConnectionStatus() {
  const [online, setOnline] = useState(() => (typeof navigator === "undefined" ? true : navigator.onLine));
  const [account, setAccount] = useState<"checking" | "signed-in" | "signed-out">("checking");
  useEffect(() => {
    let gone = false;
    const update = () => setOnline(navigator.onLine);
    window.addEventListener("online", update);
    window.addEventListener("offline", update);
    commands.corvaneAuthStatus().then(
      (reply) => !gone && setAccount((reply as { authenticated?: unknown } | null)?.authenticated === true ? "signed-in" : "signed-out"),
      () => !gone && setAccount("signed-out"),
    );
    return () => {
      gone = true;
      window.removeEventListener("online", update);
      window.removeEventListener("offline", update);
    };
  }, []);
  const { text, on } = connectionText(online, account);
  return (
    <div className="tn-set-nav-status" role="status" data-connection-status>
      <span className={`tn-set-dot${on ? "" : " tn-set-dot-off"}`} aria-hidden /> {text}
    </div>
  );
}

export function SettingsPage() {
  const stored = useWorkspaceStore((s) => s.settings);
  const hasProject = useWorkspaceStore((s) => s.project !== null);
  const [working, setWorking] = useState<Settings>(stored);
  const [section, setSection] = useState<SectionId>("account");
  const [message, setMessage] = useState<Message>(undefined);
  const [saving, setSaving] = useState(false);
  const [unsaved, setUnsaved] = useState(false);

  // Any change of the store's settings (a provider-account edit, a restore) replaces the copy.
  useEffect(() => setWorking(stored), [stored]);

  const dirty = unsaved || isDirty(working, stored);
  const ops: Ops = { working, setWorking, showMessage: setMessage };

  const save = async () => {
    setSaving(true);
    setMessage(undefined);
    try {
      const failure = await saveSettings(working, commands.updateSettings);
      // A save that did not take leaves the page unsaved: "Save changes" stays on to try again.
      setUnsaved(failure !== undefined);
      setMessage(failure === undefined ? { tone: "success", text: "Settings saved." } : { tone: "error", text: `Settings were not saved: ${failure}` });
    } catch (error) {
      setUnsaved(true);
      setMessage({ tone: "error", text: errorMessage(error) });
    } finally {
      setSaving(false);
    }
  };

  const Section = SECTIONS.find((s) => s.id === section)!.view;
  return (
    <div className="tn-settings">
      <nav className="tn-set-nav" aria-label="Settings sections">
        <div className="tn-set-nav-head">
          <div className="tn-set-nav-title">Settings</div>
          <div className="tn-muted">Tandrel</div>
        </div>
        {SECTIONS.map((s) => (
          <button
            key={s.id}
            className={`tn-set-nav-item${s.id === section ? " tn-set-nav-item-current" : ""}`}
            aria-current={s.id === section ? "page" : undefined}
            onClick={() => setSection(s.id)}
          >
            {s.label}
          </button>
        ))}
        <ConnectionStatus />
      </nav>
      <div className="tn-set-main">
        <div className="tn-set-topbar">
          {message && (
            <span className={`tn-set-pill tn-set-pill-${message.tone}`} role="status">
              {message.tone === "success" ? <Check size={12} aria-hidden /> : <X size={12} aria-hidden />} {message.text}
            </span>
          )}
          <span className="tn-pane-spacer" />
          <Button onClick={() => workspaceStore.getState().setView(hasProject ? "workspace" : "welcome")}>Close</Button>
          <Button variant="primary" icon={Save} busy={saving} disabled={!dirty || saving} onClick={() => void save()}>
            Save changes
          </Button>
        </div>
        <div className="tn-set-body" data-section={section}>
          <Section key={section} ops={ops} />
        </div>
      </div>
    </div>
  );
}
