// Building the roster of a newly opened project: presets, one tool for all, per-agent cards.
import { X } from "lucide-react";
import { useMemo } from "react";
import { buildRoster, buildRosterSlot, CLI_TYPES, ROSTER_PRESETS } from "../agents";
import type { Agent, CliType } from "../store/types";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { readyCountText, summaryChips } from "./logic";
import { Badge } from "./ui";

export function RosterBuilder() {
  const project = useWorkspaceStore((s) => s.project);
  const layoutCount = useWorkspaceStore((s) => s.layoutCount);
  const agents = useWorkspaceStore((s) => s.agents);
  // Derived from the store on every change; the store is the only roster there is.
  const roster = useMemo(() => (project ? buildRoster(project.id, layoutCount, agents) : []), [project, layoutCount, agents]);

  const apply = (list: Agent[]) => {
    if (!project) return;
    const s = workspaceStore.getState();
    s.setLayoutCount(list.length);
    s.setAgents(list);
  };
  const rebuildAll = (type: CliType) => project && apply(roster.map((a, i) => buildRosterSlot(project.id, i, type, a)));
  const rebuildOne = (index: number, type: CliType) =>
    project && apply(roster.map((a, i) => (i === index ? buildRosterSlot(project.id, i, type, a) : a)));
  const launch = () => {
    if (!project || roster.length === 0) return;
    const s = workspaceStore.getState();
    s.setAgents(roster);
    s.bootstrapWorkspace(project.id, roster.length, project.path);
    s.setView("workspace");
  };

  return (
    <div className="tn-screen" data-screen="layout">
      <h1 className="tn-heading">
        Build your <em>roster</em>
      </h1>
      <p className="tn-line">Pick a preset or customize individual agents. This is the team that will ship your code.</p>

      <div className="tn-eyebrow">Quick Presets</div>
      <div className="tn-row">
        {ROSTER_PRESETS.map((p) => (
          <button
            key={p.id}
            className={`tn-toggle${p.panes === layoutCount ? " tn-toggle-on" : ""}`}
            title={p.description}
            data-preset={p.id}
            onClick={() => project && apply(buildRoster(project.id, p.panes, agents))}
          >
            <strong>{p.panes}</strong> {p.label}
          </button>
        ))}
      </div>

      <div className="tn-eyebrow">CLI Agent for All</div>
      <div className="tn-row">
        {CLI_TYPES.map((t) => (
          <button
            key={t.id}
            className={`tn-toggle${roster.length > 0 && roster.every((a) => a.cliType === t.id) ? " tn-toggle-on" : ""}`}
            title={t.description}
            data-cli-all={t.id}
            onClick={() => rebuildAll(t.id)}
          >
            {t.name}
          </button>
        ))}
      </div>

      <div className="tn-row" data-summary>
        {summaryChips(roster).map((chip) => (
          <Badge key={chip}>{chip}</Badge>
        ))}
      </div>

      <div className="tn-cards">
        {roster.map((agent, index) => (
          <div className="tn-agent-card" key={agent.id} data-agent-card={index}>
            <div className="tn-row">
              <strong>Terminal {index + 1}</strong>
              <Badge tone="blue">{agent.role}</Badge>
              <span className="tn-spacer" />
              <button
                className="tn-icon-btn"
                title={roster.length === 1 ? "Need at least one agent" : "Remove agent"}
                aria-label="Remove agent"
                disabled={roster.length === 1}
                onClick={() => apply(roster.filter((_, i) => i !== index))}
              >
                <X size={14} />
              </button>
            </div>
            <div className="tn-row">
              {CLI_TYPES.map((t) => (
                <button
                  key={t.id}
                  className={`tn-toggle${agent.cliType === t.id ? " tn-toggle-on" : ""}`}
                  style={{ padding: "3px 8px", fontSize: "0.75rem" }}
                  onClick={() => rebuildOne(index, t.id)}
                >
                  {t.name}
                </button>
              ))}
            </div>
            {agent.cliType === "custom" && (
              <input
                className="tn-input"
                placeholder="my-cli --flag"
                spellCheck={false}
                value={agent.command}
                onChange={(e) => apply(roster.map((a, i) => (i === index ? { ...a, command: e.target.value } : a)))}
              />
            )}
          </div>
        ))}
      </div>

      <div className="tn-row">
        <button
          className="tn-btn"
          onClick={() => project && apply([...roster, buildRosterSlot(project.id, roster.length, roster[roster.length - 1]?.cliType ?? "codex")])}
        >
          Add Agent
        </button>
      </div>

      <div className="tn-footer">
        <button className="tn-btn" onClick={() => workspaceStore.getState().setView("open")}>
          ← Back
        </button>
        <span className="tn-spacer" />
        <span className="tn-muted">{readyCountText(roster.length)}</span>
        <button className="tn-btn tn-btn-primary" disabled={roster.length === 0} onClick={launch}>
          Launch
        </button>
      </div>
    </div>
  );
}
