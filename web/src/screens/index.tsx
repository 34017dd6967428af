// The screens of the main area, one per view; the frame imports exactly `screens`. The welcome
// screen is the first one shown at every start; the others load when first opened.
import type { ComponentType } from "react";
import { onDemand } from "../lib/onDemand";
import type { ViewName } from "../store/types";
import { Welcome } from "./Welcome";
import "./screens.css";

export const screens: Record<ViewName, ComponentType> = {
  welcome: Welcome,
  open: onDemand(() => import("./OpenProject").then((m) => m.OpenProject)),
  layout: onDemand(() => import("./RosterBuilder").then((m) => m.RosterBuilder)),
  agents: onDemand(() => import("./Fleet").then((m) => m.Fleet)),
  workspace: onDemand(() => import("./WorkspaceOverview").then((m) => m.WorkspaceOverview)),
  tasks: onDemand(() => import("./TaskBoard").then((m) => m.TaskBoard)),
  review: onDemand(() => import("./Review").then((m) => m.Review)),
  settings: onDemand(() => import("../settings").then((m) => m.SettingsPage)),
  memory: onDemand(() => import("./Memory").then((m) => m.Memory)),
};
