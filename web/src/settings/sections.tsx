// The Settings sections that edit the working copy: Appearance, Shortcuts, Notifications,
// Terminal Behavior, Assistant, MCP Servers and Skill Sync.
import { Bell, Bot, Keyboard, Palette, Server, Sparkles, Terminal } from "lucide-react";
import { useEffect, useState } from "react";
import { commands } from "../bridge/invoke";
import { errorMessage } from "../bridge/bridge";
import { EVENT_TOGGLE_SIDE_PANEL, publish } from "../frame/events";
import { useWorkspaceStore } from "../store/workspaceStore";
import type { Settings } from "../store/types";
import { installAction, MIC_TEST_ACTION, runOnce, useBusy } from "../lib/busy";
import { Badge, Button, Code, Group, Keys, Row, SectionHeader, Switch, type PageOps } from "./controls";
import {
  DEFAULT_TERMINAL_FONT,
  micTestMessage,
  numberOfText,
  stepFontSize,
  stepScale,
  stepSpeed,
  toggleInList,
  withoutRepeats,
} from "./logic";

export type Ops = PageOps<Settings>;

export const CODING_TOOLS: readonly { id: string; name: string }[] = [
  { id: "codex", name: "Codex" },
  { id: "claude", name: "Claude Code" },
  { id: "gemini", name: "Gemini" },
  { id: "opencode", name: "OpenCode" },
  { id: "cursor", name: "Cursor" },
];

function set<K extends keyof Settings>(ops: Ops, key: K, value: Settings[K]) {
  ops.setWorking({ ...ops.working, [key]: value });
}

type BoolKey = { [K in keyof Settings]: Settings[K] extends boolean ? K : never }[keyof Settings];

function SwitchRow({ ops, k, title, text, label }: { ops: Ops; k: BoolKey; title: string; text: string; label?: string }) {
  return <Row title={title} text={text} control={<Switch on={ops.working[k]} label={label ?? title} onChange={(v) => set(ops, k, v)} />} />;
}

function Stepper({ value, onMinus, onPlus, minusLabel, plusLabel }: { value: string; onMinus(): void; onPlus(): void; minusLabel: string; plusLabel: string }) {
  return (
    <span className="tn-set-stepper">
      <button className="tn-set-btn tn-set-btn-secondary tn-set-btn-sm" aria-label={minusLabel} onClick={onMinus}>
        −
      </button>
      <span className="tn-set-stepper-value">{value}</span>
      <button className="tn-set-btn tn-set-btn-secondary tn-set-btn-sm" aria-label={plusLabel} onClick={onPlus}>
        +
      </button>
    </span>
  );
}

export function AppearanceSection({ ops }: { ops: Ops }) {
  const w = ops.working;
  return (
    <>
      <SectionHeader
        icon={Palette}
        eyebrow="Appearance"
        title="Make it yours."
        text="Themes, fonts, and app scale apply instantly across sidebar, terminal, and editor."
        extra={
          <div className="tn-set-card">
            <Badge tone="success" dot>
              Active
            </Badge>
            <div className="tn-set-row-title">Corvane Dark</div>
            <div className="tn-set-row-text">Dark · corvane-dark</div>
          </div>
        }
      />
      <Group title="Theme">
        <Row
          title="Filter themes by mode"
          text="Switch between Dark and Light to preview themes."
          control={
            <span className="tn-set-choice">
              {(["dark", "light"] as const).map((mode) => (
                <Button key={mode} variant={w.appearanceThemeMode === mode ? "primary" : "secondary"} onClick={() => set(ops, "appearanceThemeMode", mode)}>
                  {mode === "dark" ? "Dark" : "Light"}
                </Button>
              ))}
            </span>
          }
        />
      </Group>
      <Group title="Terminal typography">
        <Row title="Font family" text="Default monospace stack." control={<Code>JetBrains Mono</Code>} />
        <Row
          title="Increase terminal text size"
          text="Adjust font size for terminal panes."
          control={
            <Stepper
              value={String(w.terminalFontSize)}
              minusLabel="Decrease terminal text size"
              plusLabel="Increase terminal text size"
              onMinus={() => set(ops, "terminalFontSize", stepFontSize(w.terminalFontSize, -1))}
              onPlus={() => set(ops, "terminalFontSize", stepFontSize(w.terminalFontSize, 1))}
            />
          }
        />
        <Row
          title="Reset terminal text size"
          text="Restore the default 11px terminal size."
          control={<Button onClick={() => set(ops, "terminalFontSize", DEFAULT_TERMINAL_FONT)}>Reset</Button>}
        />
      </Group>
      <Group title="App scale">
        <Row
          title="Whole-app zoom"
          text="Scale every panel proportionally. Affects only this device."
          control={
            <span className="tn-set-choice">
              <Stepper
                value={`${w.appScale}%`}
                minusLabel="Zoom out"
                plusLabel="Zoom in"
                onMinus={() => set(ops, "appScale", stepScale(w.appScale, -1))}
                onPlus={() => set(ops, "appScale", stepScale(w.appScale, 1))}
              />
              <Button onClick={() => set(ops, "appScale", 100)}>Reset zoom</Button>
            </span>
          }
        />
      </Group>
    </>
  );
}

const SHORTCUT_REFERENCE: readonly { group: string; entries: readonly [string, readonly string[]][] }[] = [
  {
    group: "Workspaces",
    entries: [
      ["New workspace tab", ["Ctrl", "T"]],
      ["Close workspace", ["Ctrl", "W"]],
      ["Next workspace", ["Ctrl", "Tab"]],
      ["Previous workspace", ["Ctrl", "Shift", "Tab"]],
    ],
  },
  {
    group: "Navigation",
    entries: [
      ["Next pane", ["Ctrl", "]"]],
      ["Previous pane", ["Ctrl", "["]],
      ["Close active pane", ["Ctrl", "D"]],
      ["Split horizontal", ["Ctrl", "Shift", "H"]],
      ["Split vertical", ["Ctrl", "Shift", "V"]],
    ],
  },
  {
    group: "AI Features",
    entries: [
      ["Push to talk", ["Ctrl", "Space"]],
      ["New session", ["Ctrl", "N"]],
      ["Edit in editor", ["Ctrl", "E"]],
    ],
  },
  {
    group: "Whole-app zoom",
    entries: [
      ["Zoom in (whole app)", ["Ctrl", "="]],
      ["Zoom out (whole app)", ["Ctrl", "−"]],
      ["Reset zoom", ["Ctrl", "0"]],
    ],
  },
];

export function ShortcutsSection({ ops }: { ops: Ops }) {
  return (
    <>
      <SectionHeader icon={Keyboard} title="Keyboard shortcuts" text="Workspace navigation, panes, and AI features. Keys shown match your current platform." />
      <Group title="Preference">
        <SwitchRow
          ops={ops}
          k="enableAppShortcuts"
          title="Enable app keyboard shortcuts"
          text="When disabled, Tandrel stops intercepting workspace shortcuts like new workspace, split pane, zoom, navigation, and assistant."
        />
      </Group>
      <div className="tn-set-reference-head">
        <h3>Reference</h3> <Badge>Not rebindable</Badge>
      </div>
      <p className="tn-set-row-text">Defaults for fixed shortcuts that Tandrel doesn't expose for rebinding (zoom, workspace digit switch, terminal multiplexer parity).</p>
      {SHORTCUT_REFERENCE.map((g) => (
        <Group key={g.group} title={g.group}>
          {g.entries.map(([title, keys]) => (
            <Row key={title} title={title} control={<Keys keys={keys} />} />
          ))}
        </Group>
      ))}
    </>
  );
}

function flip<T extends Record<string, boolean>>(obj: T, key: keyof T): T {
  return { ...obj, [key]: !obj[key] };
}

export function NotificationsSection({ ops }: { ops: Ops }) {
  const w = ops.working;
  const typeRow = (key: keyof Settings["notificationTypes"], title: string, text: string, label: string) => (
    <Row
      key={key}
      title={title}
      text={text}
      control={<Switch on={w.notificationTypes[key]} label={label} onChange={() => set(ops, "notificationTypes", flip(w.notificationTypes, key))} />}
    />
  );
  const roleRow = (key: keyof Settings["notificationRoles"], title: string, text: string) => (
    <Row
      key={key}
      title={title}
      text={text}
      control={
        <Switch on={w.notificationRoles[key]} label={`Toggle ${title.toLowerCase()} notifications`} onChange={() => set(ops, "notificationRoles", flip(w.notificationRoles, key))} />
      }
    />
  );
  return (
    <>
      <SectionHeader
        icon={Bell}
        title="Notifications"
        text="Alerts for agent completion, errors, and input requests. Tune for flows like only hearing when the Coordinator finishes."
      />
      <Group title="Alerts">
        <Row
          title="Play notification sound"
          text="Warm synthesized chime when an agent completes, errors, or requests input. Debounced so rapid transitions do not overlap."
          control={
            <span className="tn-set-choice">
              <Button disabled={!w.notificationSound}>Preview</Button>
              <Switch on={w.notificationSound} label="Toggle notification sound" onChange={(v) => set(ops, "notificationSound", v)} />
            </span>
          }
        />
        <SwitchRow
          ops={ops}
          k="osNotifications"
          title="Show OS notifications"
          label="Toggle OS notifications"
          text="Deliver native macOS, Windows, and Linux notifications when Tandrel is not focused on the relevant pane. Suppressed automatically when you are already looking at the agent. Requires permission on first use."
        />
        <SwitchRow
          ops={ops}
          k="terminalAgentNotifications"
          title="Terminal agent notifications"
          label="Toggle terminal agent notifications"
          text="Show notifications for agents detected inside regular terminal panes, including hook-based agents and ambient fallback detection. Turn this off if you only want swarm-controlled alerts."
        />
      </Group>
      <Group title="Alert types">
        {typeRow("completed", "Completed work", "Notify when an agent finishes a turn or settles back to idle.", "Toggle completed work notifications")}
        {typeRow("needsInput", "Needs input", "Notify when an agent is blocked and waiting for a decision.", "Toggle needs input notifications")}
        {typeRow("errors", "Errors", "Notify when an agent exits with an error or reports a failed turn.", "Toggle error notifications")}
        {typeRow("informational", "Informational updates", "Allow low-priority agent updates in the notification center.", "Toggle informational notifications")}
      </Group>
      <Group title="Swarm roles">
        {roleRow("coordinator", "Coordinators", "Best when you only want the planner or lead agent to alert you.")}
        {roleRow("builder", "Builders", "Notify for agents doing implementation work.")}
        {roleRow("scout", "Scouts", "Notify for agents exploring, researching, or gathering context.")}
        {roleRow("reviewer", "Reviewers", "Notify for agents checking changes and reporting findings.")}
        {roleRow("custom", "Custom roles", "Notify for hand-labeled swarm agents.")}
      </Group>
      <Group title="History">
        <Row
          title="Clear notification history"
          text="Remove all notifications currently stored in the bell panel. Future alerts will still arrive as agents finish."
          control={<Button>Clear</Button>}
        />
      </Group>
    </>
  );
}

/** The shells offered: those `detect_shells` finds on this system. */
export function shellChoices(reply: unknown): { id: string; label: string }[] {
  if (!Array.isArray(reply)) return [];
  return reply.flatMap((s) => {
    const r = s as { id?: unknown; label?: unknown };
    return typeof r?.id === "string" && r.id !== "" && r.id !== "default" && typeof r.label === "string" ? [{ id: r.id, label: r.label }] : [];
  });
}

export function TerminalSection({ ops }: { ops: Ops }) {
  const w = ops.working;
  const project = useWorkspaceStore((s) => s.project);
  const installing = useBusy(project ? installAction(project.path) : "");
  const [maxText, setMaxText] = useState<string | undefined>();
  const [shells, setShells] = useState<{ id: string; label: string }[]>([]);

  useEffect(() => {
    let gone = false;
    commands.detectShells().then(
      (reply) => !gone && setShells(shellChoices(reply)),
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);

  const install = async () => {
    if (!project) return;
    await runOnce(installAction(project.path), async () => {
      ops.showMessage(undefined);
      try {
        const reply = await commands.installGraphify(project.path);
        ops.showMessage({ tone: "success", text: typeof reply === "string" && reply !== "" ? reply : "Graphify installed." });
      } catch (error) {
        ops.showMessage({ tone: "error", text: errorMessage(error) });
      }
    });
  };

  const shellRow = (value: string, title: string, text?: string) => (
    <Row
      key={value || "default"}
      title={title}
      text={text}
      current={w.defaultShell === value}
      control={
        <Button variant={w.defaultShell === value ? "primary" : "ghost"} onClick={() => set(ops, "defaultShell", value)}>
          {w.defaultShell === value ? "Selected" : "Use"}
        </Button>
      }
    />
  );

  return (
    <>
      <SectionHeader
        icon={Terminal}
        title="Terminal behavior"
        text="Input behavior and shell configuration for terminal sessions. Fonts and theme live under Appearance."
      />
      <Group title="Input">
        <SwitchRow
          ops={ops}
          k="terminalShiftEnterNewline"
          title="Shift+Enter inserts newline"
          label="Toggle Shift+Enter newline"
          text="Press Shift+Enter to add a line break in the current prompt without submitting. Enter alone still submits. Uses bracketed paste so modern shells (bash, zsh, fish) treat the newline as a literal character."
        />
        <SwitchRow
          ops={ops}
          k="terminalAiTitles"
          title="Generate AI terminal titles"
          label="Toggle AI-generated terminal titles"
          text="When you send a prompt to a coding agent (Claude Code, Codex, Gemini, etc.), Tandrel sends the prompt to Corvane to generate a short title describing the terminal's focus. Command output is never sent, and common API-key patterns are redacted client-side before transmission. Turn off to keep prompts entirely on-device."
        />
        <SwitchRow
          ops={ops}
          k="terminalRestoreHistory"
          title="Restore terminal history on restart"
          label="Toggle restore terminal history"
          text="When Tandrel reopens, each restored terminal shows the output it had before (its last 64 KiB) as history above what its new shell or agent prints. The history is only drawn: nothing in it reaches the program. Turning this off forgets the saved history."
        />
      </Group>
      <Group title="Default shell">
        {shellRow("", "System Default", "Automatically selects the best available shell.")}
        {shells.map((sh) => shellRow(sh.id, sh.label))}
        {w.defaultShell !== "" && !shells.some((sh) => sh.id === w.defaultShell) &&
          shellRow(w.defaultShell, w.defaultShell, "Not found on this system.")}
      </Group>
      <Group title="Runtime">
        <Row
          title="Max parallel agents"
          text="Cap on simultaneously running agents."
          control={
            <input
              className="tn-input tn-set-number"
              type="number"
              min={1}
              aria-label="Max parallel agents"
              value={maxText ?? String(w.maxParallelAgents)}
              onChange={(e) => {
                setMaxText(e.target.value);
                set(ops, "maxParallelAgents", numberOfText(e.target.value, w.maxParallelAgents));
              }}
              onBlur={() => setMaxText(undefined)}
            />
          }
        />
        <Row
          title="Graphify install"
          text="Builds .graphify in the current workspace so agents can navigate your codebase."
          control={
            <Button busy={installing} disabled={!project || installing} onClick={() => void install()}>
              Install in workspace
            </Button>
          }
        />
        <SwitchRow
          ops={ops}
          k="autoInstallGraphify"
          title="Auto-install for new workspaces"
          label="Toggle auto graphify"
          text="Creates graphifier project instructions and builds .graphify when a workspace is opened."
        />
      </Group>
    </>
  );
}

const LANGUAGES = [
  ["en-US", "English (US)"],
  ["en-AU", "English (AU)"],
  ["en-GB", "English (UK)"],
  ["", "Auto-detect"],
] as const;
const DEVICES = ["System default", "Built-in Microphone", "Headset"] as const;

export function AssistantSection({ ops }: { ops: Ops }) {
  const w = ops.working;
  const testing = useBusy(MIC_TEST_ACTION);
  const test = () =>
    runOnce(MIC_TEST_ACTION, async () => {
      ops.showMessage(undefined);
      try {
        const heard = await commands.speechToTextOnce(w.assistantLanguage, 10);
        ops.showMessage({ tone: "success", text: micTestMessage(heard) });
      } catch (error) {
        ops.showMessage({ tone: "error", text: errorMessage(error) });
      }
    });
  return (
    <>
      <SectionHeader icon={Bot} title="Assistant" text="Corvane voice agent for your workspace. Push-to-talk captures audio while the mic button or shortcut is held." />
      <Group title="Voice preferences">
        <SwitchRow
          ops={ops}
          k="assistantPushToTalk"
          title="Push to talk"
          label="Toggle push to talk"
          text="Push-to-talk captures audio while the mic button or shortcut is held."
        />
        <Row
          title="Push-to-talk key"
          text="Hold this keyboard shortcut while the assistant panel is open to start listening. Release it to send your voice turn."
          control={<Keys keys={["Ctrl", "Space"]} />}
        />
        <Row
          title="Speaking speed"
          text="Playback rate for Corvane replies. Faster speeds slightly raise pitch."
          control={
            <Stepper
              value={`${w.assistantSpeakingSpeed.toFixed(1)}×`}
              minusLabel="Slower"
              plusLabel="Faster"
              onMinus={() => set(ops, "assistantSpeakingSpeed", stepSpeed(w.assistantSpeakingSpeed, -1))}
              onPlus={() => set(ops, "assistantSpeakingSpeed", stepSpeed(w.assistantSpeakingSpeed, 1))}
            />
          }
        />
        <Row
          title="Speech recognition language"
          text="Primary language hint for xAI STT. Auto-detect works for most users."
          control={
            <select className="tn-input" aria-label="Speech recognition language" value={w.assistantLanguage} onChange={(e) => set(ops, "assistantLanguage", e.target.value)}>
              {LANGUAGES.map(([value, label]) => (
                <option key={label} value={value}>
                  {label}
                </option>
              ))}
            </select>
          }
        />
      </Group>
      <Group title="Microphone">
        <Row
          title="Input device"
          text="Saved device is no longer connected. Corvane will fall back to the system default until you pick another."
          control={
            <select className="tn-input" aria-label="Input device" value={w.assistantInputDevice} onChange={(e) => set(ops, "assistantInputDevice", e.target.value)}>
              {DEVICES.map((d) => (
                <option key={d} value={d}>
                  {d}
                </option>
              ))}
            </select>
          }
        />
        <Row
          title="Test microphone"
          text="Verify the selected device is capturing your voice. The test auto-stops after 10 seconds and releases the mic."
          control={
            <span className="tn-set-choice">
              <Button onClick={() => ops.showMessage({ tone: "success", text: "Device list refreshed." })}>Refresh devices</Button>
              <Button variant="primary" busy={testing} disabled={testing} onClick={() => void test()}>
                Test
              </Button>
            </span>
          }
        />
      </Group>
    </>
  );
}

export function McpSection({ ops }: { ops: Ops }) {
  const w = ops.working;
  return (
    <>
      <SectionHeader icon={Server} title="MCP Servers" text="One config file, fanned out to every coding agent." />
      <Group title="Source file">
        <Row
          title="Corvane MCP"
          text={
            <>
              Auto-created by Tandrel at <Code>.tandrel/mcp.json</Code> to authorize the Corvane MCP server.
            </>
          }
          control={<Badge tone="success">Connected</Badge>}
        />
        <SwitchRow
          ops={ops}
          k="mcpAutoSync"
          title="Auto-sync source file"
          label="Toggle MCP auto sync"
          text="Keep detected coding tools aligned with the Tandrel MCP source file when settings are saved."
        />
      </Group>
      <Group title="Detected tools">
        {CODING_TOOLS.map((t) => (
          <Row
            key={t.id}
            title={t.name}
            text={w.mcpSyncTargets.includes(t.id) ? "Included in sync targets." : "Available target. Enable to include on save."}
            control={<Switch on={w.mcpSyncTargets.includes(t.id)} label={`Toggle ${t.name} MCP sync`} onChange={() => set(ops, "mcpSyncTargets", toggleInList(w.mcpSyncTargets, t.id))} />}
          />
        ))}
      </Group>
      <Group title="Danger zone">
        <Row
          title="Replace the source file with one tool's servers"
          text="Sync writes a timestamped backup so you can revert."
          control={
            <Button variant="danger" onClick={() => set(ops, "mcpSyncTargets", ["codex", "claude"])}>
              Replace
            </Button>
          }
        />
        <Row
          title="Uninstall from all tools"
          text="Removes Corvane MCP entries from every detected tool."
          control={
            <Button variant="danger" onClick={() => set(ops, "mcpSyncTargets", [])}>
              Uninstall all
            </Button>
          }
        />
      </Group>
    </>
  );
}

export function SkillSyncSection({ ops }: { ops: Ops }) {
  const w = ops.working;
  const enabled = w.enabledSkillPaths.length;
  return (
    <>
      <SectionHeader icon={Sparkles} title="Skill Sync" text="Sync Tandrel skills to every coding agent." />
      <Group title="Preference">
        <SwitchRow
          ops={ops}
          k="autoApplyEnabledSkills"
          title="Auto-apply enabled skills"
          label="Toggle auto-apply skills"
          text="Adds enabled skill context to Codex prompts and lets voice prompts name a skill naturally."
        />
      </Group>
      <Group title="Status">
        <Row title="Enabled skills" text="Skills currently surfaced to agents and voice prompts." control={<Badge tone={enabled > 0 ? "success" : "neutral"}>{enabled}</Badge>} />
        <Row
          title="No skills yet"
          text="Create one in the Skills nav, or import from a tool above."
          control={<Button onClick={() => publish(EVENT_TOGGLE_SIDE_PANEL)}>Browse skills</Button>}
        />
      </Group>
      <Group title="Targets">
        {CODING_TOOLS.map((t) => (
          <Row
            key={t.id}
            title={t.name}
            text={w.skillSyncTargets.includes(t.id) ? "Enabled skill context will sync here." : "Leave untouched during skill sync."}
            control={<Switch on={w.skillSyncTargets.includes(t.id)} label={`Toggle ${t.name} skill sync`} onChange={() => set(ops, "skillSyncTargets", toggleInList(w.skillSyncTargets, t.id))} />}
          />
        ))}
      </Group>
      <Group title="Sync actions">
        <Row
          title="Sync to all tools"
          text="Sync writes a timestamped backup of each tool's instructions file before applying changes."
          control={
            <Button variant="primary" onClick={() => set(ops, "skillSyncTargets", withoutRepeats(w.skillSyncTargets))}>
              Sync
            </Button>
          }
        />
        <Row
          title="Uninstall from all tools"
          text="Remove Tandrel skill blocks from every detected tool. Files outside the Tandrel block are untouched."
          control={
            <Button variant="danger" onClick={() => set(ops, "skillSyncTargets", [])}>
              Uninstall all
            </Button>
          }
        />
      </Group>
    </>
  );
}
