// The screens of the main area, one per view; the frame imports exactly `screens`.
import type { ComponentType } from "react";
import type { ViewName } from "../store/types";
import { Fleet } from "./Fleet";
import { Memory } from "./Memory";
import { OpenProject } from "./OpenProject";
import { Review } from "./Review";
import { SettingsPage } from "../settings";
import { RosterBuilder } from "./RosterBuilder";
import { TaskBoard } from "./TaskBoard";
import { Welcome } from "./Welcome";
import { WorkspaceOverview } from "./WorkspaceOverview";
import "./screens.css";

export const screens: Record<ViewName, ComponentType> = {
  welcome: Welcome,
  open: OpenProject,
  layout: RosterBuilder,
  agents: Fleet,
  workspace: WorkspaceOverview,
  tasks: TaskBoard,
  review: Review,
  settings: SettingsPage,
  memory: Memory,
};
