// The workspace sidebar: the sessions of the workspace history, switch, rename and remove.
import { Ellipsis, Plus } from "lucide-react";
import { useState, type KeyboardEvent } from "react";
import type { WorkspaceSession } from "../store/types";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { usePopover } from "./usePopover";

/** The first of framework, package manager and first language that says something. */
export function sessionSubtitle(session: WorkspaceSession): string {
  const s = session.summary ?? {};
  const candidates = [s.framework, s.packageManager, Array.isArray(s.languages) ? s.languages[0] : undefined];
  const found = candidates.find((c) => typeof c === "string" && c.trim() !== "" && c.trim().toLowerCase() !== "unknown");
  return (found as string | undefined) ?? session.project.path;
}

function Entry({ session, current }: { session: WorkspaceSession; current: boolean }) {
  const { open, setOpen, ref } = usePopover<HTMLDivElement>();
  const [renaming, setRenaming] = useState(false);
  const [draft, setDraft] = useState(session.project.name);
  const id = session.project.id;

  const finishRename = () => {
    const name = draft.trim();
    if (name && name !== session.project.name) workspaceStore.getState().renameWorkspace(id, name);
    setRenaming(false);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") finishRename();
    else if (e.key === "Escape") setRenaming(false);
  };

  return (
    <div
      ref={ref}
      className={`tn-ws-entry${current ? " tn-ws-entry-current" : ""}`}
      onClick={() => !renaming && workspaceStore.getState().switchWorkspace(id)}
      onContextMenu={(e) => {
        e.preventDefault();
        setOpen(true);
      }}
    >
      <img src="/brand/icon.png" alt="" width={16} height={16} draggable={false} />
      <div className="tn-ws-text">
        {renaming ? (
          <input
            autoFocus
            className="tn-input tn-ws-rename"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={onKey}
            onBlur={finishRename}
            onClick={(e) => e.stopPropagation()}
          />
        ) : (
          <span className="tn-ws-name">{session.project.name}</span>
        )}
        <span className="tn-ws-sub">{sessionSubtitle(session)}</span>
      </div>
      <button
        className="tn-icon-btn"
        title="Workspace menu"
        aria-label="Workspace menu"
        onClick={(e) => {
          e.stopPropagation();
          setOpen(!open);
        }}
      >
        <Ellipsis size={14} />
      </button>
      {open && (
        <div className="tn-popover tn-ws-menu" onClick={(e) => e.stopPropagation()}>
          <button className="tn-menu-item" onClick={() => (setOpen(false), workspaceStore.getState().switchWorkspace(id))}>
            Open workspace
          </button>
          <button className="tn-menu-item" onClick={() => (setOpen(false), setDraft(session.project.name), setRenaming(true))}>
            Rename
          </button>
          <button className="tn-menu-item" onClick={() => (setOpen(false), workspaceStore.getState().removeWorkspace(id))}>
            Remove
          </button>
        </div>
      )}
    </div>
  );
}

export function Sidebar() {
  const history = useWorkspaceStore((s) => s.workspaceHistory);
  const projectId = useWorkspaceStore((s) => s.project?.id);
  const view = useWorkspaceStore((s) => s.view);
  return (
    <aside className="tn-sidebar">
      <div className="tn-sidebar-head">
        <span>Workspaces</span>
        <button className="tn-icon-btn" title="New workspace" aria-label="New workspace" onClick={() => workspaceStore.getState().setView("open")}>
          <Plus size={14} />
        </button>
      </div>
      <div className="tn-sidebar-list">
        {history.length === 0 && <div className="tn-muted tn-sidebar-empty">No workspaces open</div>}
        {history.map((session) => (
          <Entry key={session.project.id} session={session} current={view !== "welcome" && session.project.id === projectId} />
        ))}
      </div>
    </aside>
  );
}
