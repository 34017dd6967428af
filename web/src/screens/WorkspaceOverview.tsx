// The terminal grid with the project scan and the fleet's utilisation below it.
import { PaneGrid } from "../terminal/PaneGrid";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { overviewAccounts, scanLines, utilization } from "./logic";
import { Badge } from "./ui";

export function WorkspaceOverview() {
  const project = useWorkspaceStore((s) => s.project);
  const summary = useWorkspaceStore((s) => s.projectSummary);
  const agents = useWorkspaceStore((s) => s.agents);
  const tasks = useWorkspaceStore((s) => s.tasks);
  const cap = useWorkspaceStore((s) => s.settings.maxParallelAgents);
  const accounts = useWorkspaceStore((s) => s.settings.providerAccounts);

  if (!project) {
    return (
      <button className="tn-open-button" data-screen="workspace" onClick={() => workspaceStore.getState().setView("open")}>
        <span className="tn-empty-title">No workspace open</span>
        <span className="tn-empty-line">Open a local project to enter the main workspace.</span>
      </button>
    );
  }
  const use = utilization(agents, tasks);
  return (
    <div className="tn-overview tn-screen-workspace" data-screen="workspace">
      <div className="tn-overview-grid">
        <PaneGrid />
      </div>
      <div className="tn-strip">
        <div className="tn-strip-block" data-block="scan">
          <div className="tn-strip-title">Project scan</div>
          {scanLines(summary).map(([label, value]) => (
            <div key={label} className="tn-muted" style={{ whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>
              {label} <span style={{ color: "var(--text-secondary)" }}>{value}</span>
            </div>
          ))}
        </div>
        <div className="tn-strip-block" data-block="fleet">
          <div className="tn-strip-title">
            Fleet Utilization <Badge>{`${use.running} / ${cap}`}</Badge>
          </div>
          <div className="tn-row tn-muted">
            <span>{use.running} running</span>
            <span>{use.queued} queued</span>
            <span>{use.completed} completed</span>
            <span>{use.failed} failed</span>
          </div>
          <div className="tn-row">
            {overviewAccounts(accounts).map(({ account, usage, tone }) => (
              <span key={account.id} className="tn-row" style={{ gap: 4 }} data-account={account.id}>
                {account.label} <Badge tone={tone}>{usage}</Badge>
              </span>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
