// Editing the store's agents directly before launching the workspace.
import { Trash2 } from "lucide-react";
import { candidateAccounts, FLEET_CLI_ORDER, fleetTeam, oneShotTemplate, ROLES } from "../agents";
import { newId } from "../lib/ids";
import type { Agent, CliType, ProviderAccount } from "../store/types";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { accountChoiceText } from "./logic";
import { Badge, Section } from "./ui";

const TEAM_SIZES: ReadonlyArray<[string, number]> = [
  ["Solo", 1],
  ["Small team", 3],
  ["Squad", 5],
  ["Team", 10],
  ["Platoon", 15],
  ["Battalion", 20],
  ["Legion", 50],
];

function update(agentId: string, patch: Partial<Agent>) {
  workspaceStore.getState().updateAgent(agentId, patch);
}

function AgentRow({ agent, accounts }: { agent: Agent; accounts: ProviderAccount[] }) {
  const candidates = candidateAccounts(agent, accounts);
  const changeType = (cliType: CliType) => {
    update(agent.id, {
      cliType,
      command: cliType === "custom" ? agent.command : cliType,
      commandTemplate: oneShotTemplate(cliType),
      accountId: candidateAccounts({ cliType }, accounts)[0]?.id,
      sessionId: undefined,
    });
    // The panes' sessions were the old tool's: none of them is resumed by the new one.
    const s = workspaceStore.getState();
    for (const pane of s.panes) if (pane.agentId === agent.id && pane.sessionId) s.assignPane(pane.id, { sessionId: undefined });
  };
  return (
    <div className="tn-fleet-row" data-fleet-agent={agent.id}>
      <div className="tn-row">
        <input className="tn-input tn-grow" aria-label="Name" value={agent.name} onChange={(e) => update(agent.id, { name: e.target.value })} />
        <Badge tone={agent.enabled ? "green" : "neutral"}>{agent.enabled ? "enabled" : "disabled"}</Badge>
        <button
          className="tn-icon-btn"
          title="Remove agent"
          aria-label="Remove agent"
          onClick={() => workspaceStore.getState().setAgents(workspaceStore.getState().agents.filter((a) => a.id !== agent.id))}
        >
          <Trash2 size={14} />
        </button>
      </div>
      <div className="tn-fleet-fields">
        <label className="tn-field">
          Role
          <select className="tn-input" value={agent.role} onChange={(e) => update(agent.id, { role: e.target.value })}>
            {!ROLES.includes(agent.role) && <option value={agent.role}>{agent.role}</option>}
            {ROLES.map((r) => (
              <option key={r} value={r}>
                {r}
              </option>
            ))}
          </select>
        </label>
        <label className="tn-field">
          CLI
          <select className="tn-input" value={agent.cliType} onChange={(e) => changeType(e.target.value as CliType)}>
            {FLEET_CLI_ORDER.map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
          </select>
        </label>
        <label className="tn-field">
          Executable
          <input className="tn-input" spellCheck={false} value={agent.command} onChange={(e) => update(agent.id, { command: e.target.value })} />
        </label>
        <label className="tn-field">
          Max instances
          <input
            className="tn-input"
            type="number"
            min={1}
            max={50}
            value={agent.maxInstances}
            onChange={(e) => update(agent.id, { maxInstances: Number(e.target.value) })}
          />
        </label>
        <label className="tn-field">
          Account
          <select
            className="tn-input"
            disabled={candidates.length === 0}
            value={agent.accountId ?? ""}
            onChange={(e) => update(agent.id, { accountId: e.target.value === "" ? undefined : e.target.value })}
          >
            <option value="">Auto</option>
            {candidates.map((a) => (
              <option key={a.id} value={a.id}>
                {accountChoiceText(a)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label className="tn-field">
        Command template
        <input
          className="tn-input"
          spellCheck={false}
          value={agent.commandTemplate}
          onChange={(e) => update(agent.id, { commandTemplate: e.target.value })}
        />
      </label>
      <div className="tn-row">
        <label className="tn-check">
          <input type="checkbox" checked={agent.enabled} onChange={(e) => update(agent.id, { enabled: e.target.checked })} />
          Enabled
        </label>
        <label className="tn-check">
          <input type="checkbox" checked={agent.autoApprove} onChange={(e) => update(agent.id, { autoApprove: e.target.checked })} />
          Auto-approve safe prompts
        </label>
      </div>
    </div>
  );
}

export function Fleet() {
  const project = useWorkspaceStore((s) => s.project);
  const agents = useWorkspaceStore((s) => s.agents);
  const accounts = useWorkspaceStore((s) => s.settings.providerAccounts);

  const addAgent = () => {
    if (!project) return;
    const s = workspaceStore.getState();
    s.setAgents([
      ...s.agents,
      {
        id: newId(),
        projectId: project.id,
        name: `Builder ${s.agents.length + 1}`,
        role: "Builder",
        cliType: "codex",
        command: "codex",
        commandTemplate: oneShotTemplate("codex"),
        systemPrompt: "",
        maxInstances: 1,
        autoApprove: false,
        enabled: true,
        status: "idle",
      },
    ]);
  };
  const launch = () => {
    const s = workspaceStore.getState();
    if (s.project && s.agents.length === 0) s.setAgents(fleetTeam(s.project.id, 3));
    if (s.project) s.bootstrapWorkspace(s.project.id, s.layoutCount, s.project.path);
    s.setView("workspace");
  };

  return (
    <div className="tn-screen" data-screen="agents">
      <h1 className="tn-heading">Configure agent fleet</h1>
      <p className="tn-line">Edit CLI commands, roles, limits, and auto-approve settings before launching the workspace.</p>
      <div className="tn-row">
        {TEAM_SIZES.map(([name, count]) => (
          <button key={name} className="tn-toggle" onClick={() => project && workspaceStore.getState().setAgents(fleetTeam(project.id, count))}>
            {name} - {count}
          </button>
        ))}
      </div>
      <Section
        title="Roster"
        actions={
          <button className="tn-btn" disabled={!project} onClick={addAgent}>
            Add agent
          </button>
        }
      >
        {agents.map((agent) => (
          <AgentRow key={agent.id} agent={agent} accounts={accounts} />
        ))}
      </Section>
      <Section title="Command templates">
        {FLEET_CLI_ORDER.map((t) => (
          <div key={t} className="tn-row" style={{ alignItems: "flex-start" }}>
            <strong style={{ width: 80 }}>{t}</strong>
            <code className="tn-code tn-grow">{oneShotTemplate(t)}</code>
          </div>
        ))}
        <p className="tn-line">
          Auto-approve is per agent and off by default. Dangerous shell commands still require explicit confirmation when safety confirmations are enabled.
        </p>
      </Section>
      <div className="tn-footer">
        <span className="tn-spacer" />
        <button className="tn-btn tn-btn-primary" onClick={launch}>
          Launch workspace
        </button>
      </div>
    </div>
  );
}
