// One terminal pane: a live terminal widget on the pane's pseudo-terminal, its control bar,
// paste on right click and drops of skills and file paths.
import type { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { Maximize2, Minimize2, PanelBottom, PanelRight, Pencil, X } from "lucide-react";
import { useEffect, useRef, useState, type DragEvent, type MouseEvent } from "react";
import { CODE_GRAPH_PREAMBLE, skillPrompt, skillPromptWithText } from "../agents";
import { builtinSkillAt, ensureBuiltinSkillFile } from "../panels/skills/catalog";
import { errorMessage } from "../bridge/bridge";
import { commands } from "../bridge/invoke";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { terminalClient } from "./client";
import { droppedPathText, FILE_PATH_MIME, isOwnDrag, parseSkillPayload, SKILL_MIME, skillDropText } from "./drops";
import { paneShellKind, startPane } from "./paneStart";
import { showPaneWidget, type ShownPane } from "./paneWidgets";

/** Dropped text waits this long after a start so the shell or agent is ready to read it. */
export const DROP_AFTER_START_MS = 800;

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p.length > 0);
  return parts[parts.length - 1] ?? path;
}

export function PaneView({ paneId }: { paneId: string }) {
  const pane = useWorkspaceStore((s) => s.panes.find((p) => p.id === paneId));
  const fontSize = useWorkspaceStore((s) => s.settings.terminalFontSize);
  const taskTitle = useWorkspaceStore((s) => (pane?.taskId ? s.tasks.find((t) => t.id === pane.taskId)?.title : undefined));
  const isActive = useWorkspaceStore((s) => s.activePaneId === paneId);
  const isMaximized = useWorkspaceStore((s) => s.maximizedPaneId === paneId);
  const bodyRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | undefined>(undefined);
  const fitRef = useRef<(() => void) | undefined>(undefined);
  const startedRef = useRef(false);
  // The start under way, which every caller joins: a drop during the first start must not
  // start the pane a second time (and type the agent's start line twice).
  const startingRef = useRef<Promise<void> | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [dragKind, setDragKind] = useState<"skill" | "path" | undefined>(undefined);

  useEffect(() => {
    const body = bodyRef.current;
    if (!body) return;
    // The widget outlives this view: it is shown here and parked again when the view goes.
    let shown: ShownPane | undefined;
    try {
      shown = showPaneWidget(paneId, body, setError);
      termRef.current = shown.term;
      fitRef.current = shown.fit;
    } catch (e) {
      setError(errorMessage(e));
    }
    return () => {
      shown?.hide();
      fitRef.current = undefined;
      termRef.current = undefined;
    };
  }, [paneId]);

  useEffect(() => {
    const term = termRef.current;
    if (!term || term.options.fontSize === fontSize) return;
    term.options.fontSize = fontSize;
    const frame = requestAnimationFrame(() => fitRef.current?.());
    return () => cancelAnimationFrame(frame);
  }, [fontSize]);

  const start = (): Promise<void> => {
    startingRef.current ??= (async () => {
      startedRef.current = true;
      setError(undefined);
      await startPane(workspaceStore, terminalClient, paneId);
    })().finally(() => {
      startingRef.current = undefined;
    });
    return startingRef.current;
  };

  const agentId = pane?.agentId;
  useEffect(() => {
    const current = workspaceStore.getState().panes.find((p) => p.id === paneId);
    if (!current || current.status !== "idle" || startedRef.current) return;
    startedRef.current = true;
    let fired = false;
    // After the first fit, so the process starts at the visible size.
    const frame = requestAnimationFrame(() => {
      fired = true;
      // A drop may have started the pane meanwhile.
      if (startingRef.current || workspaceStore.getState().panes.find((p) => p.id === paneId)?.status !== "idle") return;
      start().catch((e) => setError(errorMessage(e)));
    });
    return () => {
      if (fired) return;
      cancelAnimationFrame(frame);
      startedRef.current = false;
    };
  }, [paneId, agentId]);

  const status = pane?.status;
  useEffect(() => {
    if (status !== "running") return;
    let live = true;
    void terminalClient.getCwd(paneId).then((cwd) => {
      if (live && cwd) workspaceStore.getState().assignPane(paneId, { cwd });
    });
    return () => {
      live = false;
    };
  }, [paneId, status]);

  if (!pane) return null;
  const shownTitle = taskTitle || pane.title;

  const focus = () => {
    workspaceStore.getState().setActivePane(paneId);
    termRef.current?.focus();
  };

  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    commands
      .readClipboardText()
      .then((text) => {
        // The widget's own paste path: bracketed paste for programs that asked for it.
        if (typeof text === "string" && text.length > 0) termRef.current?.paste(text);
      })
      .catch(() => {});
  };

  const dragKindOf = (event: DragEvent): "skill" | "path" | undefined => {
    const types = Array.from(event.dataTransfer.types);
    if (types.includes(SKILL_MIME)) return "skill";
    if (types.includes(FILE_PATH_MIME) || types.includes("text/plain")) return "path";
    return undefined;
  };

  const onDragOver = (event: DragEvent) => {
    const kind = dragKindOf(event);
    if (!kind) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    if (dragKind !== kind) setDragKind(kind);
  };

  const onDrop = async (event: DragEvent) => {
    const kind = dragKindOf(event);
    setDragKind(undefined);
    if (!kind) return;
    event.preventDefault();
    workspaceStore.getState().setActivePane(paneId);
    setError(undefined);
    let text: () => string;
    if (kind === "skill") {
      // Only the skills panel's own drags: any page or program can offer the skill type.
      if (!isOwnDrag(event.dataTransfer)) return;
      const skill = parseSkillPayload(event.dataTransfer.getData(SKILL_MIME));
      if (!skill) return;
      let prompt = skillPrompt(skill);
      // A built-in skill's file is put where its prompt says, once; where it cannot be, the
      // prompt carries the skill's text instead.
      const builtin = builtinSkillAt(skill.relativePath);
      const projectPath = workspaceStore.getState().project?.path;
      if (builtin) {
        const placed = projectPath ? await ensureBuiltinSkillFile(projectPath, builtin, commands).catch(() => false) : false;
        if (!placed) prompt = skillPromptWithText(skill, builtin.content);
      }
      workspaceStore.getState().recordPrompt({ source: "skill", prompt, target: shownTitle });
      // Decided when it is typed: a drop on an idle pane starts its agent first.
      text = () => {
        const s = workspaceStore.getState();
        const now = s.panes.find((p) => p.id === paneId);
        const agent = now?.agentId ? s.agents.find((a) => a.id === now.agentId) : undefined;
        const agentRunning = now?.status === "running" && agent?.status === "running";
        return skillDropText(prompt, { agentRunning, codex: agent?.cliType === "codex" }, CODE_GRAPH_PREAMBLE);
      };
    } else {
      const raw = event.dataTransfer.getData(FILE_PATH_MIME) || event.dataTransfer.getData("text/plain");
      if (!raw) return;
      const typed = droppedPathText(raw, await paneShellKind(workspaceStore, paneId));
      text = () => typed;
    }
    const send = () => terminalClient.write(paneId, text()).catch((e) => setError(errorMessage(e)));
    const current = workspaceStore.getState().panes.find((p) => p.id === paneId);
    if (current?.status === "running") {
      void send();
      return;
    }
    try {
      await start();
    } catch (e) {
      setError(errorMessage(e));
      return;
    }
    setTimeout(send, DROP_AFTER_START_MS);
  };

  const stop = (event: MouseEvent) => event.stopPropagation();
  const state = workspaceStore.getState;

  return (
    <div
      className={`tn-pane${isActive ? " tn-pane-active" : ""}`}
      data-pane-id={paneId}
      data-pane-status={pane.status}
      onClick={focus}
      onDragOver={onDragOver}
      onDragLeave={() => setDragKind(undefined)}
      onDrop={(e) => void onDrop(e)}
    >
      <div className="tn-pane-bar">
        <span className="tn-pane-title" title={shownTitle}>
          {shownTitle}
        </span>
        <span className="tn-pane-cwd" title={pane.cwd}>
          {lastSegment(pane.cwd)}
        </span>
        {pane.status === "running" && <span className="tn-chip tn-chip-green">running</span>}
        <span className="tn-pane-spacer" />
        <button className="tn-icon-btn" title="Rename terminal" aria-label="Rename terminal" onClick={stop}>
          <Pencil size={13} />
        </button>
        <button className="tn-icon-btn" title="Split right" aria-label="Split right" onClick={(e) => (stop(e), state().addPaneAfter(paneId))}>
          <PanelRight size={13} />
        </button>
        <button className="tn-icon-btn" title="Split down" aria-label="Split down" onClick={(e) => (stop(e), state().addPaneBelow(paneId))}>
          <PanelBottom size={13} />
        </button>
        <button
          className="tn-icon-btn"
          title={isMaximized ? "Restore pane" : "Maximize pane"}
          aria-label={isMaximized ? "Restore pane" : "Maximize pane"}
          onClick={(e) => (stop(e), state().setMaximizedPane(isMaximized ? undefined : paneId))}
        >
          {isMaximized ? <Minimize2 size={13} /> : <Maximize2 size={13} />}
        </button>
        <button
          className="tn-icon-btn"
          title="Close terminal"
          aria-label="Close terminal"
          onClick={(e) => {
            stop(e);
            state().removePane(paneId);
            terminalClient.destroy(paneId).catch(() => {});
          }}
        >
          <X size={13} />
        </button>
      </div>
      <div className="tn-pane-body-wrap" data-terminal-pane="true" onContextMenu={onContextMenu}>
        <div ref={bodyRef} className="tn-pane-body" style={{ visibility: error ? "hidden" : "visible" }} />
        {error && <div className="tn-pane-error">Terminal renderer failed: {error}</div>}
        {dragKind && (
          <div className="tn-pane-drop">{dragKind === "skill" ? "Drop skill into this terminal" : "Drop file path into this terminal"}</div>
        )}
      </div>
    </div>
  );
}
