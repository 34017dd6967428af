// The resizable right side panel with its four views.
import { Bot, FileCode, Globe, Sparkles } from "lucide-react";
import { useRef, type PointerEvent } from "react";
import { sidePanelViews } from "../panels";
import { useWorkspaceStore } from "../store/workspaceStore";
import { clampPanelWidth, type SidePanelView } from "./prefs";

const TABS: { view: SidePanelView; label: string; icon: typeof Globe; title: string; needsProject?: string }[] = [
  { view: "browser", label: "Browser", icon: Globe, title: "Browser" },
  { view: "editor", label: "Editor", icon: FileCode, title: "Editor", needsProject: "Editor" },
  { view: "keldra", label: "Corvane", icon: Bot, title: "Corvane coordinator", needsProject: "Corvane" },
  { view: "skills", label: "Skills", icon: Sparkles, title: "Skills — drag onto a terminal to paste" },
];

export function SidePanel(props: { width: number; onWidth: (w: number) => void; view: SidePanelView; onView: (v: SidePanelView) => void }) {
  const hasProject = useWorkspaceStore((s) => s.project !== null);
  const drag = useRef<{ x: number; width: number } | undefined>(undefined);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = { x: e.clientX, width: props.width };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    props.onWidth(clampPanelWidth(drag.current.width + (drag.current.x - e.clientX)));
  };
  const onPointerUp = () => {
    drag.current = undefined;
  };

  const tab = TABS.find((t) => t.view === props.view)!;
  const blocked = tab.needsProject && !hasProject ? tab.needsProject : undefined;
  const View = sidePanelViews[props.view];
  return (
    <aside className="tn-side-panel" style={{ width: props.width }}>
      <div
        className="tn-side-handle"
        title="Drag to resize"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
      />
      <div className="tn-side-tabs">
        {TABS.map((t) => {
          const disabled = t.needsProject !== undefined && !hasProject;
          const Icon = t.icon;
          return (
            <button
              key={t.view}
              className={`tn-side-tab${props.view === t.view ? " tn-side-tab-current" : ""}`}
              title={disabled ? `Open a workspace to use ${t.needsProject}` : t.title}
              disabled={disabled}
              onClick={() => props.onView(t.view)}
            >
              <Icon size={13} /> {t.label}
            </button>
          );
        })}
      </div>
      {blocked && <div className="tn-side-notice">Open a workspace to use {blocked}</div>}
      <div className="tn-side-body">
        <View />
      </div>
    </aside>
  );
}
