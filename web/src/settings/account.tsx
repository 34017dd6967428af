// The sections that act at once, without "Save changes": Account, API Keys (provider
// accounts) and Cloud Sync.
import { Cloud, KeyRound, LogIn, LogOut, RefreshCw, ShieldAlert, User } from "lucide-react";
import { useEffect, useState } from "react";
import { commands } from "../bridge/invoke";
import { errorMessage } from "../bridge/bridge";
import { newId } from "../lib/ids";
import { DEFAULT_SYNC_API_BASE } from "../store/settings";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import type { ProviderAccount } from "../store/types";
import { useSaveStatus } from "../store/saveStatus";
import { keyState, useCloudSync, cloudSyncStore, statusError, STATUS_POLL_MS } from "./cloudSync";
import { Avatar, Badge, Button, Code, Empty, Group, Row, SectionHeader, Switch } from "./controls";
import {
  ACCOUNT_PAGE_URL,
  accountDisplayName,
  accountIdText,
  APP_VERSION,
  asAuthStatus,
  credentialErrorText,
  envPlaceholder,
  envToText,
  newAccountLabel,
  numberOfText,
  parseEnvText,
  SIGNED_OUT,
  toggleInList,
  type AuthStatus,
} from "./logic";
import type { Ops } from "./sections";

const settingsNow = () => workspaceStore.getState().settings;

export const ENV_KEY_SIGNED_IN =
  "Still signed in: the CORVANE_API_KEY environment variable keeps this account signed in. Unset it and restart Tandrel to sign out.";
export const STILL_SIGNED_IN = "Still signed in: the session did not end.";

/** Why the account is still signed in after its saved key was removed. */
async function stillSignedInText(): Promise<string> {
  try {
    const key = (await commands.cloudSyncApiKeyStatus()) as { source?: unknown } | null;
    return key?.source === "env" ? ENV_KEY_SIGNED_IN : STILL_SIGNED_IN;
  } catch {
    return STILL_SIGNED_IN;
  }
}

export const KEYRING_PURPOSE =
  "Tandrel keeps the Corvane API key and provider account values in your desktop keyring (the Secret Service, such as GNOME Keyring), never in its own files. Only saving a value may ask you to unlock or create the keyring; reading never does.";

/** What the keyring is for, and what is wrong with it now, in the sections that store in it. */
export function KeyringNotice({ refreshKey }: { refreshKey?: unknown }) {
  const [problem, setProblem] = useState<string | null>(null);
  const credentialErrors = useSaveStatus((s) => s.credentialErrors);
  const refused = Object.keys(credentialErrors).length > 0;
  useEffect(() => {
    let gone = false;
    commands.credentialStoreStatus().then(
      (reply) => {
        const p = (reply as { problem?: unknown } | null)?.problem;
        if (!gone) setProblem(typeof p === "string" ? p : null);
      },
      (error: unknown) => !gone && setProblem(errorMessage(error)),
    );
    return () => {
      gone = true;
    };
  }, [refused, refreshKey]);
  if (problem === null && !refused) return null;
  return (
    <div className="tn-note tn-note-amber" role="status" data-keyring-notice>
      <ShieldAlert size={12} aria-hidden /> {KEYRING_PURPOSE}
      {problem !== null && <div>Keyring now: {problem}.</div>}
      {refused && <div>A value the keyring refused is not sent again on its own: edit it, or press Save changes to try again.</div>}
    </div>
  );
}

function openAccountPage() {
  window.open(ACCOUNT_PAGE_URL, "_blank", "noopener,noreferrer");
}

export function AccountSection({ ops }: { ops: Ops }) {
  const [status, setStatus] = useState<AuthStatus>(SIGNED_OUT);
  const [checking, setChecking] = useState(true);
  const [signingOut, setSigningOut] = useState(false);

  const read = async (): Promise<AuthStatus> => {
    setChecking(true);
    let next = SIGNED_OUT;
    try {
      next = asAuthStatus(await commands.corvaneAuthStatus());
    } catch {
      // A failed read counts as signed out.
    }
    setStatus(next);
    setChecking(false);
    return next;
  };

  useEffect(() => {
    void read();
  }, []);

  const signOut = async () => {
    ops.showMessage(undefined);
    setSigningOut(true);
    try {
      await commands.corvaneLogout();
      const after = await read();
      ops.showMessage(after.authenticated ? { tone: "error", text: await stillSignedInText() } : { tone: "success", text: "Signed out." });
    } catch (error) {
      ops.showMessage({ tone: "error", text: errorMessage(error) });
    } finally {
      setSigningOut(false);
    }
  };

  const name = accountDisplayName(status);
  const platform = (globalThis.navigator as Navigator & { userAgentData?: { platform?: string } })?.userAgentData?.platform || navigator.platform || "Desktop";
  return (
    <>
      <SectionHeader icon={User} title="Account" text="Profile and current session." />
      <Group title="Profile">
        <Row
          title={
            <span className="tn-set-profile">
              <Avatar letter={name.charAt(0).toUpperCase()} />
              <span>{name}</span>
              {checking ? <Badge>Checking</Badge> : status.authenticated ? <Badge tone="success">Active</Badge> : <Badge tone="warning">Signed out</Badge>}
            </span>
          }
          text={status.email ?? "Not signed in"}
          control={<Button onClick={openAccountPage}>Edit profile</Button>}
        />
        <Row title="Email" text={status.email ?? "Not signed in"} />
        <Row title="Account ID" control={<Code>{accountIdText(status.email)}</Code>} />
      </Group>
      <Group title="Session">
        <Row title="Current device" text={`Tandrel Desktop · ${platform}`} control={<Badge tone="info">This session</Badge>} />
        {status.authenticated ? (
          <Row
            title="Sign out"
            text="End your session on this device."
            control={
              <Button variant="danger" icon={LogOut} busy={signingOut} disabled={signingOut} onClick={() => void signOut()}>
                Sign out
              </Button>
            }
          />
        ) : (
          <Row
            title="Sign in"
            text="Open the account page to sign in again."
            control={
              <Button variant="primary" icon={LogIn} onClick={openAccountPage}>
                Sign in
              </Button>
            }
          />
        )}
      </Group>
      <Group title="About & diagnostics">
        <Row
          title="App updates"
          text={`Current version: ${APP_VERSION}`}
          control={
            <Button icon={RefreshCw} busy={checking} disabled={checking} onClick={() => void read()}>
              Refresh account
            </Button>
          }
        />
      </Group>
    </>
  );
}

export function ApiKeysSection() {
  const accounts = useWorkspaceStore((s) => s.settings.providerAccounts);
  const credentialErrors = useSaveStatus((s) => s.credentialErrors);
  // The text areas keep what the user typed; the store takes only the complete lines.
  const [envTexts, setEnvTexts] = useState<Record<string, string>>({});

  const add = (provider: ProviderAccount["provider"]) => {
    workspaceStore.getState().addProviderAccount({
      id: newId(),
      provider,
      label: newAccountLabel(provider, workspaceStore.getState().settings.providerAccounts),
      env: {},
      usageUsed: 0,
      usageLimit: 0,
      enabled: true,
    });
  };
  const update = (id: string, patch: Partial<ProviderAccount>) => workspaceStore.getState().updateProviderAccount(id, patch);

  return (
    <>
      <SectionHeader
        icon={KeyRound}
        title="API keys"
        text="Create and manage API keys for MCP and programmatic Corvane access. The full key is shown once — copy and store it securely."
      />
      <Group title="New account">
        <Row
          title="Wire a Codex or Claude provider account with its own env, quota, and notes."
          control={
            <span className="tn-set-choice">
              <Button onClick={() => add("codex")}>Codex</Button>
              <Button onClick={() => add("claude")}>Claude</Button>
            </span>
          }
        />
      </Group>
      {accounts.length === 0 ? (
        <Empty icon={KeyRound} title="No accounts yet" text="Add a Codex or Claude account above to begin routing agents to your own provider." />
      ) : (
        <Group title="Existing keys">
          {accounts.map((a) => (
            <div key={a.id} className="tn-set-account" data-account-id={a.id}>
              <div className="tn-set-account-head">
                <Badge tone={a.provider === "codex" ? "info" : "warning"}>{a.provider.toUpperCase()}</Badge>
                <input className="tn-input" aria-label="Account label" value={a.label} onChange={(e) => update(a.id, { label: e.target.value })} />
                <Badge tone={a.enabled ? "success" : "neutral"}>{a.enabled ? "Enabled" : "Disabled"}</Badge>
                <Button>Copy</Button>
                <Button variant="danger" onClick={() => workspaceStore.getState().removeProviderAccount(a.id)}>
                  Revoke
                </Button>
              </div>
              <div className="tn-set-account-fields">
                <label>
                  Usage used
                  <input className="tn-input" type="number" min={0} value={a.usageUsed} onChange={(e) => update(a.id, { usageUsed: numberOfText(e.target.value, a.usageUsed) })} />
                </label>
                <label>
                  Usage limit
                  <input className="tn-input" type="number" min={0} value={a.usageLimit} onChange={(e) => update(a.id, { usageLimit: numberOfText(e.target.value, a.usageLimit) })} />
                </label>
                <label>
                  Resets
                  <input
                    className="tn-input"
                    type="date"
                    value={a.resetAt ?? ""}
                    onChange={(e) => {
                      // A cleared date leaves the key without a value, which every JSON form drops.
                      update(a.id, { resetAt: e.target.value || undefined });
                    }}
                  />
                </label>
              </div>
              <label className="tn-set-account-env">
                Environment variables
                <textarea
                  className="tn-input"
                  rows={3}
                  spellCheck={false}
                  placeholder={envPlaceholder(a.provider)}
                  value={envTexts[a.id] ?? envToText(a.env)}
                  onChange={(e) => {
                    const text = e.target.value;
                    setEnvTexts((t) => ({ ...t, [a.id]: text }));
                    update(a.id, { env: parseEnvText(text, a.env) });
                  }}
                />
              </label>
              {credentialErrors[a.id] && (
                <div className="tn-note tn-note-red" role="alert">
                  <ShieldAlert size={12} aria-hidden /> {credentialErrorText(settingsNow(), a.id, credentialErrors[a.id])}
                </div>
              )}
              <label className="tn-set-check">
                <input type="checkbox" checked={a.enabled} onChange={(e) => update(a.id, { enabled: e.target.checked })} /> Enabled for automatic selection
              </label>
              <input className="tn-input" placeholder="Notes" aria-label="Notes" value={a.notes ?? ""} onChange={(e) => update(a.id, { notes: e.target.value })} />
            </div>
          ))}
        </Group>
      )}
      <KeyringNotice />
      <div className="tn-note tn-note-amber">
        <ShieldAlert size={12} aria-hidden /> Never share API keys in chat logs or source control. Rotate keys immediately after suspected exposure.
      </div>
    </>
  );
}

export function CloudSyncSection({ ops }: { ops: Ops }) {
  const view = useCloudSync((s) => s);
  const project = useWorkspaceStore((s) => s.project);
  const [keyText, setKeyText] = useState("");

  useEffect(() => {
    void cloudSyncStore.getState().refresh();
    const poll = setInterval(() => {
      if (!cloudSyncStore.getState().loading) void cloudSyncStore.getState().refresh();
    }, STATUS_POLL_MS);
    return () => clearInterval(poll);
  }, []);

  const { configured, source } = keyState(view);
  const enabledIds = ops.working.cloudSyncEnabledProjectIds;
  const enabled = project !== null && enabledIds.includes(project.id);
  const lastError = statusError(view);
  const ready = enabled && configured && lastError === null;
  const pending = view.status?.pendingChanges ?? 0;

  const saveKey = async () => {
    const text = keyText;
    setKeyText("");
    await view.saveKey(text);
  };

  return (
    <>
      <SectionHeader icon={Cloud} title="Cloud Sync" text="Connect this workspace to CorvaneMCP for remote project and task access." />
      <KeyringNotice refreshKey={view.keyStatus?.source} />
      <Group title="Connection">
        <Row
          top
          title="API key"
          text="Stored in the operating system credential store. Environment keys override saved keys."
          control={configured ? <Badge tone="success">{source}</Badge> : <Badge tone="warning">Missing</Badge>}
          extra={
            <div className="tn-set-key-form">
              <label htmlFor="corvane-api-key">Corvane API key</label>
              <input
                id="corvane-api-key"
                className="tn-input"
                type="password"
                autoComplete="off"
                placeholder={configured ? "Replace saved key" : "Paste API key"}
                value={keyText}
                onChange={(e) => setKeyText(e.target.value)}
              />
              <Button variant="primary" busy={view.savingKey} disabled={view.savingKey || keyText.trim() === ""} onClick={() => void saveKey()}>
                Save
              </Button>
              <Button disabled={view.savingKey || source === "env"} onClick={() => void view.removeKey()}>
                Remove
              </Button>
            </div>
          }
        />
        <Row
          title="Endpoint"
          text="The desktop sync worker pushes to the first-party REST endpoint, not MCP transport."
          control={<Code>{ops.working.cloudSyncApiBase || DEFAULT_SYNC_API_BASE}</Code>}
        />
      </Group>
      <Group title="Project">
        <Row
          title={project ? project.name || project.path : "No project open"}
          text={project ? "Enable sync for the active project." : "Open a project before enabling cloud sync."}
          control={
            <Switch
              on={enabled}
              label="Toggle cloud sync for active project"
              disabled={!project}
              onChange={() => project && ops.setWorking({ ...ops.working, cloudSyncEnabledProjectIds: toggleInList(enabledIds, project.id) })}
            />
          }
        />
        <Row
          title="Status"
          text={lastError ?? "Ready"}
          control={<Badge tone={lastError ? "danger" : ready ? "success" : "neutral"}>{ready ? "Ready" : "Inactive"}</Badge>}
        />
      </Group>
      <Group title="Activity">
        <Row
          title="Pending changes"
          text="Queued local changes waiting for cloud acknowledgement."
          control={<Badge tone={pending > 0 ? "info" : "neutral"}>{pending}</Badge>}
        />
        <Row title="Last sync" text={lastSyncText(view.status?.lastSyncAt)} />
        <Row
          title="Actions"
          text="Refresh status or push queued changes now."
          control={
            <span className="tn-set-choice">
              <Button icon={RefreshCw} busy={view.loading} disabled={view.loading} onClick={() => void view.refresh()}>
                Refresh
              </Button>
              <Button variant="primary" busy={view.syncing} disabled={view.syncing || !enabled || !configured} onClick={() => void view.syncNow()}>
                Sync now
              </Button>
            </span>
          }
        />
      </Group>
    </>
  );
}

function lastSyncText(at: string | null | undefined): string {
  if (!at) return "No completed sync yet.";
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString();
}
