// The custom title bar: the window's drag region, navigation, notifications and window buttons.
import { Bell, Compass, LayoutGrid, Minus, PanelLeft, PanelRight, Settings, Square, X } from "lucide-react";
import type { MouseEvent, ReactNode } from "react";
import { windowOp } from "../bridge/bridge";
import type { Agent, Task, ViewName } from "../store/types";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { shortcutLabel } from "./keys";
import { usePopover } from "./usePopover";

function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

const ignore = () => {};

/** Presses on controls must not start a window move. */
const noDrag = (e: MouseEvent) => e.stopPropagation();

function BarButton(props: { title: string; onClick: () => void; disabled?: boolean; active?: boolean; children: ReactNode }) {
  return (
    <button
      className={`tn-bar-btn${props.active ? " tn-bar-btn-active" : ""}`}
      title={props.title}
      aria-label={props.title}
      disabled={props.disabled}
      onMouseDown={noDrag}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

function NavMenu() {
  const view = useWorkspaceStore((s) => s.view);
  const hasProject = useWorkspaceStore((s) => s.project !== null);
  const { open, setOpen, ref } = usePopover<HTMLDivElement>();
  const go = (v: ViewName) => {
    workspaceStore.getState().setView(v);
    setOpen(false);
  };
  const item = (label: string, shortcut: string | undefined, target: ViewName | undefined, onPick: () => void, opts: { disabled?: boolean; current?: boolean } = {}) => (
    <button
      className={`tn-menu-item${opts.current ? " tn-menu-item-current" : ""}`}
      disabled={opts.disabled}
      onClick={() => {
        onPick();
        setOpen(false);
      }}
      data-view={target}
    >
      <span>{label}</span>
      {shortcut && <kbd>{shortcut}</kbd>}
    </button>
  );
  return (
    <div className="tn-popover-anchor" ref={ref} onMouseDown={noDrag}>
      <BarButton title="Navigate" disabled={view === "welcome"} onClick={() => setOpen(!open)}>
        <Compass size={15} />
      </BarButton>
      {open && (
        <div className="tn-popover" style={{ width: 260 }} role="menu">
          <div className="tn-popover-head">Navigate</div>
          {item("Terminal", shortcutLabel("1"), "workspace", () => go("workspace"), { disabled: !hasProject, current: view === "workspace" })}
          {item("Task Board", shortcutLabel("2"), "tasks", () => go("tasks"), { disabled: !hasProject, current: view === "tasks" })}
          {item("Memory", shortcutLabel("3"), "memory", () => go("memory"), { current: view === "memory" })}
          {item("Agent Fleet", undefined, "agents", () => go("agents"), { current: view === "agents" })}
          {item("Review", undefined, "review", () => go("review"), { current: view === "review" })}
          {item("Skills", undefined, "settings", () => go("settings"))}
          <div className="tn-menu-divider" />
          {item("Settings", shortcutLabel(","), "settings", () => go("settings"), { current: view === "settings" })}
          {item("Toggle fullscreen", "F11", undefined, () => void windowOp("toggleMaximize").catch(ignore))}
        </div>
      )}
    </div>
  );
}

/** What the notifications list shows: agents that failed, tasks in trouble, agents at work. */
export function notificationItems(agents: Agent[], tasks: Task[]): { failedAgents: Agent[]; troubled: Task[]; running: Agent[] } {
  return {
    failedAgents: agents.filter((a) => a.status === "failed"),
    troubled: tasks.filter((t) => t.status === "Blocked" || t.status === "Failed"),
    running: agents.filter((a) => a.status === "running"),
  };
}

/** The badge counts what needs the user: failures and blocked tasks, not agents at work. */
export function notificationCount(agents: Agent[], tasks: Task[]): number {
  const { failedAgents, troubled } = notificationItems(agents, tasks);
  return failedAgents.length + troubled.length;
}

/** The line under a running agent: the title of the task it works on, never its id. */
export function runningLine(agent: Agent, tasks: Task[]): string {
  if (!agent.currentTask) return "Active session.";
  const task = tasks.find((t) => t.id === agent.currentTask);
  return task ? `Working on ${task.title}` : "Active session.";
}

export function badgeText(count: number): string | undefined {
  if (count <= 0) return undefined;
  return count > 9 ? "9+" : String(count);
}

function Notifications() {
  const agents = useWorkspaceStore((s) => s.agents);
  const tasks = useWorkspaceStore((s) => s.tasks);
  const hasProject = useWorkspaceStore((s) => s.project !== null);
  const { open, setOpen, ref } = usePopover<HTMLDivElement>();
  const count = notificationCount(agents, tasks);
  const { failedAgents, troubled, running } = notificationItems(agents, tasks);
  const badge = badgeText(count);
  return (
    <div className="tn-popover-anchor" ref={ref} onMouseDown={noDrag}>
      <BarButton title="Notifications" onClick={() => setOpen(!open)}>
        <Bell size={15} />
        {badge && <span className="tn-badge-count">{badge}</span>}
      </BarButton>
      {open && (
        <div className="tn-popover tn-popover-right" style={{ width: 300 }}>
          <div className="tn-popover-head">
            Notifications{" "}
            <span className="tn-muted" data-notification-counts>
              {count} need attention · {running.length} running
            </span>
          </div>
          <div className="tn-notes">
            {!hasProject && <div className="tn-note">No workspace open.</div>}
            {hasProject && count === 0 && running.length === 0 && <div className="tn-note">Nothing needs your attention.</div>}
            {failedAgents.map((a) => (
              <div key={a.id} className="tn-note tn-note-red">
                <strong>{a.name} failed</strong>
                <span>{a.errorState || "Agent stopped unexpectedly."}</span>
              </div>
            ))}
            {troubled.map((t) =>
              t.status === "Failed" ? (
                <div key={t.id} className="tn-note tn-note-red">
                  <strong>{t.title}</strong>
                  <span>{t.errorOutput || "Task failed."}</span>
                </div>
              ) : (
                <div key={t.id} className="tn-note tn-note-amber">
                  <strong>{t.title}</strong>
                  <span>Task is blocked on a dependency.</span>
                </div>
              ),
            )}
            {running.map((a) => (
              <div key={a.id} className="tn-note tn-note-blue">
                <strong>{a.name} running</strong>
                <span>{runningLine(a, tasks)}</span>
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

export function TitleBar(props: { sidebarShown: boolean; onToggleSidebar: () => void; sidePanelOpen: boolean; onToggleSidePanel: () => void }) {
  const view = useWorkspaceStore((s) => s.view);
  const project = useWorkspaceStore((s) => s.project);
  const terminalLayout = useWorkspaceStore((s) => s.terminalLayout);
  const welcome = view === "welcome";
  const onDragStart = (e: MouseEvent) => {
    if (e.button !== 0) return;
    windowOp("startDragging").catch(ignore);
  };
  return (
    <header className="tn-titlebar" data-drag-region="true" onMouseDown={onDragStart}>
      <div className="tn-titlebar-left">
        <BarButton title={props.sidebarShown ? "Hide sidebar" : "Show sidebar"} disabled={welcome} onClick={props.onToggleSidebar}>
          <PanelLeft size={15} />
        </BarButton>
        <img className="tn-app-icon" src="/brand/icon.png" alt="" width={18} height={18} draggable={false} />
        <span className="tn-app-name">Corvane</span>
        {project && (
          <span className="tn-project-name">
            <span className="tn-muted">·</span> {cut(project.name, 24)}
          </span>
        )}
      </div>
      <div className="tn-titlebar-right">
        <NavMenu />
        <Notifications />
        <BarButton title="Settings" active={view === "settings"} onClick={() => workspaceStore.getState().setView("settings")}>
          <Settings size={15} />
        </BarButton>
        <BarButton title={props.sidePanelOpen ? "Hide side panel" : "Show side panel"} disabled={welcome} onClick={props.onToggleSidePanel}>
          <PanelRight size={15} />
        </BarButton>
        <BarButton
          title={`Cycle terminal layout (${terminalLayout})`}
          disabled={!(view === "workspace" && project)}
          onClick={() => workspaceStore.getState().cycleTerminalLayout()}
        >
          <LayoutGrid size={15} />
        </BarButton>
        <span className="tn-bar-divider" />
        <BarButton title="Minimize" onClick={() => void windowOp("minimize").catch(ignore)}>
          <Minus size={15} />
        </BarButton>
        <BarButton title="Maximize" onClick={() => void windowOp("toggleMaximize").catch(ignore)}>
          <Square size={13} />
        </BarButton>
        <BarButton title="Close" onClick={() => void windowOp("close").catch(ignore)}>
          <X size={15} />
        </BarButton>
      </div>
    </header>
  );
}
