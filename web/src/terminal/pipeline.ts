// The page-wide output pipeline and status handling (main window only): recent output into the
// store once a second, the session-id tail, ending processes of panes the store has forgotten,
// and pane and agent states from status events.
import { captureSessionId } from "../agents";
import { programEnded } from "../mission/programs";
import type { Agent, Pane } from "../store/types";
import { MAX_OUTPUT_CHARS, MAX_OUTPUT_CHUNKS, trimOutput, type WorkspaceStoreApi } from "../store/workspaceStore";
import type { TerminalClient, TerminalOutput, TerminalStatus } from "./client";

/** The store sees output at most once a second per pane: it is for restoring a view, not live. */
export const STORE_FLUSH_MS = 1000;
/** Agents print their session id near the start; the last 16 Ki characters are enough to find it. */
export const SESSION_TAIL_CHARS = 16384;

/** The last SESSION_TAIL_CHARS of `base` followed by `data`, copying no more than that: under a
 *  flood every event would otherwise copy itself once more into a string as large. */
export function sessionTail(base: string, data: string): string {
  if (data.length >= SESSION_TAIL_CHARS) return data.slice(data.length - SESSION_TAIL_CHARS);
  const keep = SESSION_TAIL_CHARS - data.length;
  return (base.length > keep ? base.slice(base.length - keep) : base) + data;
}

export function exitLine(status: string, message?: string | null): string {
  const shown = status === "failed" ? "failed" : "exited";
  return `\r\n[terminal ${shown}${message ? `: ${message}` : ""}]\r\n`;
}

export function findPane(state: { panes: Pane[]; workspaceHistory: { panes?: Pane[] }[] }, paneId: string): Pane | undefined {
  return state.panes.find((p) => p.id === paneId) ?? state.workspaceHistory.flatMap((h) => h.panes ?? []).find((p) => p.id === paneId);
}

function findAgent(state: { agents: Agent[]; workspaceHistory: { agents?: Agent[] }[] }, agentId: string): Agent | undefined {
  return state.agents.find((a) => a.id === agentId) ?? state.workspaceHistory.flatMap((h) => h.agents ?? []).find((a) => a.id === agentId);
}

interface Tail {
  text: string;
  /** The agent the tail was gathered for: another agent in the pane starts a new tail. */
  agentId?: string;
  oneShot?: boolean;
}

export interface PipelineOptions {
  /** Whether the stored workspace has been read: until then a pane the store does not know may
   *  still be one of its own, so its process is left alone. */
  isLoaded?: () => boolean;
}

export function startOutputPipeline(store: WorkspaceStoreApi, client: TerminalClient, options: PipelineOptions = {}): () => void {
  const isLoaded = options.isLoaded ?? (() => true);
  const buffers = new Map<string, string[]>();
  /** Characters in each pane's buffer. */
  const buffered = new Map<string, number>();
  const tails = new Map<string, Tail>();
  let timer: ReturnType<typeof setTimeout> | undefined;

  const flushPane = (paneId: string) => {
    const chunks = buffers.get(paneId);
    buffers.delete(paneId);
    buffered.delete(paneId);
    if (chunks && chunks.length > 0) store.getState().appendTerminalOutput(paneId, chunks.join(""));
  };

  const flushAll = () => {
    timer = undefined;
    for (const paneId of [...buffers.keys()]) flushPane(paneId);
  };

  const onOutput = (payload: TerminalOutput) => {
    const state = store.getState();
    const pane = findPane(state, payload.paneId);
    if (!pane) {
      buffers.delete(payload.paneId);
      buffered.delete(payload.paneId);
      tails.delete(payload.paneId);
      if (isLoaded()) client.destroy(payload.paneId).catch(() => {});
      return;
    }
    const chunks = buffers.get(pane.id);
    // What waits for the store is kept to what the store would keep: a flooding pane's output
    // is acknowledged as it arrives, so a second of it can be far more than that.
    if (chunks) {
      chunks.push(payload.data);
      const held = (buffered.get(pane.id) ?? 0) + payload.data.length;
      if (held > 2 * MAX_OUTPUT_CHARS || chunks.length > 2 * MAX_OUTPUT_CHUNKS) {
        const kept = trimOutput(chunks);
        buffers.set(pane.id, kept);
        buffered.set(pane.id, kept.reduce((n, c) => n + c.length, 0));
      } else buffered.set(pane.id, held);
    } else {
      buffers.set(pane.id, [payload.data]);
      buffered.set(pane.id, payload.data.length);
    }
    if (timer === undefined) timer = setTimeout(flushAll, STORE_FLUSH_MS);

    // Only an agent's output is searched for its session id; a tail kept for another pane's
    // program would be dropped when an agent starts there anyway.
    if (!pane.agentId) {
      tails.delete(pane.id);
      return;
    }
    const previous = tails.get(pane.id);
    const same = previous && previous.agentId === pane.agentId && previous.oneShot === pane.oneShot;
    const text = sessionTail(same ? previous.text : "", payload.data);
    tails.set(pane.id, { text, agentId: pane.agentId, oneShot: pane.oneShot });
    // A director's one-shot run prints a session of its own, which is nobody's to resume.
    if (pane.oneShot) return;
    const agent = findAgent(state, pane.agentId);
    if (!agent) return;
    const id = captureSessionId(agent.cliType, text);
    if (!id) return;
    // The session belongs to this pane's program; the agent's record follows it for the roster.
    if (id !== pane.sessionId) state.assignPane(pane.id, { sessionId: id });
    if (id !== agent.sessionId) store.getState().updateAgent(agent.id, { sessionId: id });
  };

  const onStatus = (payload: TerminalStatus) => {
    const state = store.getState();
    const pane = findPane(state, payload.paneId);
    if (!pane) return;
    if (pane.processId !== undefined && pane.processId !== payload.processId) return;
    if (payload.status === "running") {
      // A new process: what the previous one printed must not give this one its session id.
      tails.delete(pane.id);
      state.assignPane(pane.id, { processId: payload.processId, status: "running" });
      return;
    }
    const failed = payload.status === "failed";
    flushPane(pane.id);
    state.assignPane(pane.id, { status: failed ? "failed" : "exited", processId: undefined });
    store.getState().appendTerminalOutput(pane.id, exitLine(payload.status, payload.message));
    programEnded(store, pane.id, failed ? "failed" : "exited", payload.message || undefined);
  };

  const offOutput = client.onData(onOutput);
  const offStatus = client.onStatus(onStatus);
  return () => {
    offOutput();
    offStatus();
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    buffers.clear();
    buffered.clear();
    tails.clear();
  };
}
