// The coordinator panel: Corvane takes a goal, plans a mission and launches its director.
// The transcript lives only here; the mission and tasks go into the store.
import { Mic, MicOff, Paperclip, RotateCcw, Send } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { errorMessage } from "../../bridge/bridge";
import { commands, invoke } from "../../bridge/invoke";
import { dispatchGoal } from "../../mission/dispatch";
import { activeMission } from "../../mission/planner";
import { useWorkspaceStore, workspaceStore } from "../../store/workspaceStore";

export type CoordinatorState = "idle" | "listening" | "thinking" | "speaking";

export const STATE_LABELS: Record<CoordinatorState, { code: string; readout: string }> = {
  idle: { code: "Standby", readout: "Ready to direct agents" },
  listening: { code: "Listening", readout: "Listening..." },
  thinking: { code: "Coordinating", readout: "Building mission context..." },
  speaking: { code: "Dispatching", readout: "Launching director..." },
};

export interface TranscriptMessage {
  id: string;
  role: "user" | "corvane";
  text: string;
}

export const WELCOME: TranscriptMessage = {
  id: "corvane-welcome",
  role: "corvane",
  text: "Give me the goal and name the director if you care: Codex, Claude, Gemini, OpenCode, Aider, or custom. I will package the context and launch the work.",
};

export function CoordinatorPanel() {
  const [state, setState] = useState<CoordinatorState>("idle");
  const [messages, setMessages] = useState<TranscriptMessage[]>([WELCOME]);
  const [error, setError] = useState<string | undefined>();
  const [input, setInput] = useState("");
  const [muted, setMuted] = useState(false);
  const end = useRef<HTMLDivElement>(null);
  // Submissions made while busy run too; Corvane is idle again once the last one has ended.
  const inFlight = useRef(0);
  const idle = state === "idle";

  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages]);

  const append = (m: TranscriptMessage) => setMessages((list) => [...list, m]);

  // One voice turn: what is heard goes into the message box; where voice input is not available
  // the recognizer's own words say so, rather than an orb that only lights up.
  const listening = useRef(false);
  const listenOnce = async () => {
    if (listening.current) return;
    listening.current = true;
    setState((s) => (s === "idle" ? "listening" : s));
    setError(undefined);
    try {
      const heard = (await commands.speechToTextOnce(workspaceStore.getState().settings.assistantLanguage)).trim();
      if (heard !== "") setInput((text) => (text.trim() === "" ? heard : `${text} ${heard}`));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      listening.current = false;
      setState((s) => (s === "listening" ? "idle" : s));
    }
  };
  const listenRef = useRef(listenOnce);
  listenRef.current = listenOnce;

  // Ctrl+Space while this panel is open, except inside a terminal pane, whose shell owns it.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || (e.key !== " " && e.code !== "Space")) return;
      const target = e.target as HTMLElement | null;
      if (typeof target?.closest === "function" && target.closest("[data-terminal-pane]")) return;
      e.preventDefault();
      void listenRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const submit = async () => {
    const goal = input.trim();
    if (goal === "") return;
    if (!workspaceStore.getState().project) {
      setError("Open a workspace before launching a director.");
      return;
    }
    inFlight.current += 1;
    setState("thinking");
    setError(undefined);
    append({ id: `user-${Date.now()}`, role: "user", text: goal });
    setInput("");
    const outcome = await dispatchGoal(workspaceStore, invoke, goal, { onLaunching: () => setState("speaking") });
    if (outcome.ok) {
      append({ id: `corvane-${Date.now()}`, role: "corvane", text: outcome.reply });
    } else {
      setError(outcome.error);
      if (outcome.reply) append({ id: `corvane-error-${Date.now()}`, role: "corvane", text: outcome.reply });
    }
    inFlight.current -= 1;
    if (inFlight.current === 0) setState("idle");
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      void submit();
    }
  };

  const labels = STATE_LABELS[state];
  return (
    <div className="tn-coordinator" data-state={state}>
      <div className="tn-coord-head">
        <span className={`tn-coord-light${idle ? "" : " tn-coord-light-on"}`} aria-hidden />
        <span className="tn-coord-name">
          <span aria-hidden>◆</span> Corvane
        </span>
        <span className="tn-pane-spacer" />
        <button className="tn-icon-btn" aria-label={muted ? "Unmute Corvane" : "Mute Corvane"} title={muted ? "Unmute Corvane" : "Mute Corvane"} onClick={() => setMuted((m) => !m)}>
          {muted ? <MicOff size={13} /> : <Mic size={13} />}
        </button>
        <button
          className="tn-icon-btn"
          aria-label="New conversation"
          title="New conversation - clears history and resets Corvane"
          onClick={() => {
            setMessages([WELCOME]);
            setError(undefined);
          }}
        >
          <RotateCcw size={13} />
        </button>
      </div>
      <button
        className="tn-coord-orb"
        aria-label="Corvane"
        title="Speak to Corvane (Ctrl+Space)"
        onClick={() => void listenOnce()}
      >
        <img className="tn-app-icon" src="/brand/icon.png" alt="" width={40} height={40} draggable={false} />
        <span className="tn-coord-code">{labels.code}</span>
        <span className="tn-coord-readout">{labels.readout}</span>
      </button>
      <TaskDock />
      {error && (
        <div className="tn-note tn-note-red" role="alert">
          {error}
        </div>
      )}
      <div className="tn-coord-log">
        <div className="tn-coord-log-title">Transmission log</div>
        {messages.map((m, i) => (
          <div key={m.id} className={`tn-coord-line tn-coord-line-${m.role}`} data-message-id={m.id}>
            <span className="tn-coord-num">{String(i + 1).padStart(2, "0")}</span>
            <span className="tn-coord-role">{m.role === "user" ? "You" : "Corvane"}</span>
            <span className="tn-coord-text">{m.text}</span>
          </div>
        ))}
        <div ref={end} />
      </div>
      <div className="tn-coord-input">
        <textarea
          className="tn-input"
          aria-label="Message Corvane"
          placeholder={idle ? "Tell Corvane what to coordinate..." : "Corvane is busy - your message will queue"}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={onKey}
          rows={2}
        />
        <button className="tn-icon-btn" aria-label="Attach files" title="Attach files (or drag & drop / paste an image)">
          <Paperclip size={13} />
        </button>
        <button
          className="tn-btn tn-btn-primary"
          aria-label={idle ? "Send message" : "Queue message"}
          title={idle ? "Send" : "Corvane is busy - sending will queue this message"}
          disabled={input.trim() === ""}
          onClick={() => void submit()}
        >
          <Send size={13} />
        </button>
      </div>
    </div>
  );
}

function TaskDock() {
  const missions = useWorkspaceStore((s) => s.missions);
  const activeId = useWorkspaceStore((s) => s.activeMissionId);
  const allTasks = useWorkspaceStore((s) => s.tasks);
  const mission = activeMission(missions, activeId);
  const tasks = mission ? allTasks.filter((t) => t.missionId === mission.id) : [];
  return (
    <div className="tn-coord-dock">
      <div className="tn-coord-dock-title">{mission?.title ?? "Tasks"}</div>
      {tasks.length > 0 ? (
        <>
          <div className="tn-muted">{tasks.length} tasks ready</div>
          <div className="tn-coord-dock-tasks">
            {tasks
              .slice(0, 3)
              .map((t) => `${t.title} (${t.status})`)
              .join(" - ")}
          </div>
        </>
      ) : (
        <>
          <div className="tn-muted">No tasks yet</div>
          <div className="tn-muted">
            Ask Corvane to coordinate a mission. It will gather workspace context, select the requested director, create tasks, and launch the director terminal.
          </div>
        </>
      )}
    </div>
  );
}
