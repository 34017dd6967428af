// The side panel's views, one per tab; the frame imports exactly `sidePanelViews`.
import type { ComponentType } from "react";
import type { SidePanelView } from "../frame/prefs";
import { BrowserPanel } from "./browser/BrowserPanel";
import { CoordinatorPanel } from "./coordinator/CoordinatorPanel";
import { EditorPanel } from "./editor/EditorPanel";
import { SkillsPanel } from "./skills/SkillsPanel";
import "./panels.css";

export const sidePanelViews: Record<SidePanelView, ComponentType> = {
  browser: BrowserPanel,
  editor: EditorPanel,
  keldra: CoordinatorPanel,
  skills: SkillsPanel,
};
