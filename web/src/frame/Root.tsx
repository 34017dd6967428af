// The page's root: one page serves both windows and picks what to render from the label.
import { windowLabel } from "../bridge/bridge";
import { App } from "./App";
import { VoiceOverlay } from "./VoiceOverlay";

export function Root() {
  return windowLabel() === "voice-overlay" && window.__TANDREL__ ? <VoiceOverlay /> : <App />;
}
