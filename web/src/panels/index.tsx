// The side panel's views, one per tab; the frame imports exactly `sidePanelViews`. The panel is
// closed on the first screen, so each view's code (the editor's loader with it) comes when the
// view is first shown.
import type { ComponentType } from "react";
import type { SidePanelView } from "../frame/prefs";
import { onDemand } from "../lib/onDemand";
import "./panels.css";

export const sidePanelViews: Record<SidePanelView, ComponentType> = {
  browser: onDemand(() => import("./browser/BrowserPanel").then((m) => m.BrowserPanel)),
  editor: onDemand(() => import("./editor/EditorPanel").then((m) => m.EditorPanel)),
  keldra: onDemand(() => import("./coordinator/CoordinatorPanel").then((m) => m.CoordinatorPanel)),
  skills: onDemand(() => import("./skills/SkillsPanel").then((m) => m.SkillsPanel)),
};
