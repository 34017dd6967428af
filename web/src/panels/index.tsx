// The side panel's views, one per tab. These stand-ins are replaced by the real browser,
// editor, coordinator and skills views; the frame imports exactly `sidePanelViews`.
import type { ComponentType } from "react";
import type { SidePanelView } from "../frame/prefs";

function Placeholder({ name }: { name: string }) {
  return <div className="tn-empty tn-muted">{name}</div>;
}

export const sidePanelViews: Record<SidePanelView, ComponentType> = {
  browser: () => <Placeholder name="Browser" />,
  editor: () => <Placeholder name="Editor" />,
  keldra: () => <Placeholder name="Corvane" />,
  skills: () => <Placeholder name="Skills" />,
};
