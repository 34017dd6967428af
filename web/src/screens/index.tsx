// The screens of the main area, one per view. These stand-ins are replaced by the real
// screens; the frame imports exactly `screens` (a component for every view name).
import type { ComponentType } from "react";
import type { ViewName } from "../store/types";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { PaneGrid } from "../terminal/PaneGrid";

function Placeholder({ title }: { title: string }) {
  return (
    <div className="tn-empty">
      <div className="tn-empty-title">{title}</div>
    </div>
  );
}

function Welcome() {
  return (
    <div className="tn-empty">
      <div className="tn-empty-title">Build the future.</div>
      <button className="tn-btn tn-btn-primary" onClick={() => workspaceStore.getState().setView("open")}>
        Tandrel
      </button>
    </div>
  );
}

function Workspace() {
  const hasProject = useWorkspaceStore((s) => s.project !== null);
  return <div className="tn-screen-workspace">{hasProject ? <PaneGrid /> : <Placeholder title="No workspace open" />}</div>;
}

export const screens: Record<ViewName, ComponentType> = {
  welcome: Welcome,
  open: () => <Placeholder title="Add a project to Tandrel." />,
  layout: () => <Placeholder title="Build your roster" />,
  agents: () => <Placeholder title="Configure agent fleet" />,
  workspace: Workspace,
  tasks: () => <Placeholder title="Task Board" />,
  review: () => <Placeholder title="Review" />,
  settings: () => <Placeholder title="Settings" />,
  memory: () => <Placeholder title="Memory" />,
};
