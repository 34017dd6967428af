// The page's root: one page serves both windows and picks what to render from the label. Each
// window fetches only its own part: the overlay never parses the application, and the main
// window never the overlay.
import type { ComponentType } from "react";
import { windowLabel } from "../bridge/bridge";

export function loadRoot(): Promise<ComponentType> {
  if (windowLabel() === "voice-overlay" && window.__TANDREL__) {
    return import("./VoiceOverlay").then((m) => m.VoiceOverlay);
  }
  return import("./App").then((m) => m.App);
}
