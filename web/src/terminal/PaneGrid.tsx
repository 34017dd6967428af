// The terminal grid of the current workspace.
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { shortcutLabel } from "../frame/keys";
import { PaneView } from "./PaneView";

/** Columns and rows for n shown panes: ceil(sqrt(n)) columns, as many rows as needed. */
export function gridShape(shown: number, maximized: boolean): { cols: number; rows: number } {
  if (maximized || shown <= 1) return { cols: 1, rows: 1 };
  const cols = Math.ceil(Math.sqrt(shown));
  return { cols, rows: Math.ceil(shown / cols) };
}

export function newPaneInProject(): string | undefined {
  const s = workspaceStore.getState();
  if (!s.project) return undefined;
  return s.createPane(s.project.path, `Pane ${s.panes.length + 1}`);
}

export function PaneGrid() {
  const panes = useWorkspaceStore((s) => s.panes);
  const maximizedPaneId = useWorkspaceStore((s) => s.maximizedPaneId);
  const hasProject = useWorkspaceStore((s) => s.project !== null);

  if (panes.length === 0) {
    return (
      <div className="tn-empty tn-grid-empty">
        <div className="tn-empty-title">No terminal panes</div>
        <div className="tn-empty-line">
          Open a project to create terminal panes, or hit {shortcutLabel("N")} to spawn one in the current workspace.
        </div>
        <button className="tn-btn tn-btn-primary" disabled={!hasProject} onClick={() => newPaneInProject()}>
          New terminal
        </button>
      </div>
    );
  }
  const maximized = maximizedPaneId !== undefined && panes.some((p) => p.id === maximizedPaneId);
  const shown = maximized ? panes.filter((p) => p.id === maximizedPaneId) : panes;
  const { cols, rows } = gridShape(shown.length, maximized);
  return (
    <div
      className="tn-grid"
      data-cols={cols}
      data-rows={rows}
      style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))`, gridTemplateRows: `repeat(${rows}, minmax(0, 1fr))` }}
    >
      {shown.map((pane) => (
        <PaneView key={pane.id} paneId={pane.id} />
      ))}
    </div>
  );
}
