// The application in the main window: scale and theme, context-menu suppression, the
// persistence loop, the output pipeline, the shortcuts, and the frame around the screen.
import { useEffect, useState } from "react";
import { screens } from "../screens";
import { startPersistence } from "../store/persistence";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { terminalClient } from "../terminal/client";
import { startTerminalHistory } from "../terminal/history";
import { startOutputPipeline } from "../terminal/pipeline";
import { restoreAfterLoad } from "../mission/restore";
import { exposeForTests } from "../lib/testHooks";
import { exposeUnsavedText, unsavedTexts } from "../lib/unsaved";
import { ErrorBoundary } from "./ErrorBoundary";
import { EVENT_TOGGLE_SIDE_PANEL } from "./events";
import {
  PREF_SIDE_PANEL_OPEN,
  PREF_SIDE_PANEL_VIEW,
  PREF_SIDE_PANEL_WIDTH,
  PREF_SIDEBAR_COLLAPSED,
  PREF_THEMES_TOAST_DISMISSED,
  readSidebarCollapsed,
  readSidePanelOpen,
  readSidePanelView,
  readSidePanelWidth,
  readThemesToastDismissed,
  writePref,
  type SidePanelView,
} from "./prefs";
import { handleShortcut } from "./shortcuts";
import { SidePanel } from "./SidePanel";
import { Sidebar } from "./Sidebar";
import { ThemesNotice } from "./ThemesNotice";
import { TitleBar } from "./TitleBar";

export function clampScale(scale: number): number {
  const n = Number.isFinite(scale) ? scale : 100;
  return Math.min(150, Math.max(75, n));
}

export function App() {
  const view = useWorkspaceStore((s) => s.view);
  const appScale = useWorkspaceStore((s) => s.settings.appScale);
  const themeMode = useWorkspaceStore((s) => s.settings.appearanceThemeMode);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(readSidebarCollapsed);
  const [panelOpen, setPanelOpen] = useState(readSidePanelOpen);
  const [panelView, setPanelView] = useState<SidePanelView>(readSidePanelView);
  const [panelWidth, setPanelWidth] = useState(readSidePanelWidth);
  const [toastDismissed, setToastDismissed] = useState(readThemesToastDismissed);

  useEffect(() => {
    document.documentElement.style.fontSize = `${clampScale(appScale)}%`;
    document.documentElement.setAttribute("data-theme-mode", themeMode);
  }, [appScale, themeMode]);

  useEffect(() => {
    const suppress = (e: Event) => e.preventDefault();
    document.addEventListener("contextmenu", suppress, true);
    // Read before the workspace is, so a restored pane's first widget has its history to draw.
    const history = startTerminalHistory(workspaceStore);
    const persistence = startPersistence(workspaceStore);
    exposeForTests("__TANDREL_STORE__", workspaceStore);
    exposeForTests("__TANDREL_PERSISTENCE__", persistence);
    // Closing the app awaits this, so the wait ends with the last change written.
    const quitting = window as Window & { __tandrelBeforeQuit?: () => Promise<void> };
    quitting.__tandrelBeforeQuit = () => Promise.all([persistence.settle(), history.settle()]).then(() => undefined);
    const stopPipeline = startOutputPipeline(workspaceStore, terminalClient, { isLoaded: persistence.isLoaded });
    const stopRestore = restoreAfterLoad(workspaceStore, persistence);
    const stopUnsaved = exposeUnsavedText();
    exposeForTests("__TANDREL_UNSAVED__", unsavedTexts);
    const onKey = (e: KeyboardEvent) => void handleShortcut(e, workspaceStore, terminalClient);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("contextmenu", suppress, true);
      window.removeEventListener("keydown", onKey);
      stopPipeline();
      stopRestore();
      stopUnsaved();
      history.stop();
      persistence.stop();
      delete quitting.__tandrelBeforeQuit;
    };
  }, []);

  const togglePanel = () =>
    setPanelOpen((open) => {
      writePref(PREF_SIDE_PANEL_OPEN, open ? "0" : "1");
      return !open;
    });

  useEffect(() => {
    window.addEventListener(EVENT_TOGGLE_SIDE_PANEL, togglePanel);
    return () => window.removeEventListener(EVENT_TOGGLE_SIDE_PANEL, togglePanel);
  }, []);

  const welcome = view === "welcome";
  const Screen = screens[view] ?? screens.welcome;
  return (
    <div className="tn-frame" data-view={view}>
      <TitleBar
        sidebarShown={!sidebarCollapsed}
        onToggleSidebar={() =>
          setSidebarCollapsed((c) => {
            writePref(PREF_SIDEBAR_COLLAPSED, c ? "0" : "1");
            return !c;
          })
        }
        sidePanelOpen={panelOpen}
        onToggleSidePanel={togglePanel}
      />
      <div className="tn-frame-row">
        {!sidebarCollapsed && !welcome && <Sidebar />}
        <main className="tn-main">
          <ErrorBoundary key={view}>
            <Screen />
          </ErrorBoundary>
        </main>
        {panelOpen && !welcome && (
          <SidePanel
            width={panelWidth}
            onWidth={(w) => {
              setPanelWidth(w);
              writePref(PREF_SIDE_PANEL_WIDTH, String(w));
            }}
            view={panelView}
            onView={(v) => {
              setPanelView(v);
              writePref(PREF_SIDE_PANEL_VIEW, v);
            }}
          />
        )}
      </div>
      {welcome && !toastDismissed && (
        <ThemesNotice
          onDismiss={() => {
            setToastDismissed(true);
            writePref(PREF_THEMES_TOAST_DISMISSED, "1");
          }}
        />
      )}
    </div>
  );
}
