// The page-wide output pipeline and status handling (main window only): recent output into the
// store once a second, the session-id tail, ending processes of panes the store has forgotten,
// and pane and agent states from status events.
import { captureSessionId } from "../agents";
import { programEnded } from "../mission/programs";
import type { Agent, Pane } from "../store/types";
import { MAX_OUTPUT_CHARS, MAX_OUTPUT_CHUNKS, trimOutput, type WorkspaceStoreApi } from "../store/workspaceStore";
import { outputLength, type TerminalClient, type TerminalOutput, type TerminalStatus } from "./client";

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

/** Output held for the store: a string, or bytes (the desktop's output), decoded only when it
 *  goes to the store, once a second, so a flood builds no string per event here. Each event's
 *  bytes are whole characters. */
type Held = string | Uint8Array;
const decoder = new TextDecoder();
const heldText = (held: Held): string => (typeof held === "string" ? held : decoder.decode(held));

/** The recent end of what `held` holds, at most `most` in its own unit and `chunks` pieces;
 *  the store cuts it to its exact bound. */
function recentHeld(held: Held[], most: number, chunks: number): Held[] {
  let total = 0;
  let start = held.length;
  while (start > 0 && held.length - start < chunks && total < most) total += held[--start].length;
  return held.slice(start);
}

/** The text of `payload` an agent's session id is looked for in: its last SESSION_TAIL_CHARS
 *  bytes at most, where it came as bytes (a character cut at the start does not matter there). */
function tailText(payload: TerminalOutput): string {
  const bytes = payload.bytes;
  if (!bytes) return payload.data;
  return decoder.decode(bytes.length > SESSION_TAIL_CHARS ? bytes.subarray(bytes.length - SESSION_TAIL_CHARS) : bytes);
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
  const buffers = new Map<string, Held[]>();
  /** Characters in each pane's buffer. */
  const buffered = new Map<string, number>();
  const tails = new Map<string, Tail>();
  let timer: ReturnType<typeof setTimeout> | undefined;

  const flushPane = (paneId: string) => {
    const chunks = buffers.get(paneId);
    buffers.delete(paneId);
    buffered.delete(paneId);
    if (chunks && chunks.length > 0) store.getState().appendTerminalOutput(paneId, chunks.map(heldText).join(""));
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
    // Bytes are copied: a view would keep the whole read of the event stream it came in alive.
    const piece: Held = payload.bytes ? payload.bytes.slice() : payload.data;
    const length = outputLength(payload);
    // What waits for the store is kept to what the store would keep: a flooding pane's output
    // is acknowledged as it arrives, so a second of it can be far more than that.
    if (chunks) {
      chunks.push(piece);
      const held = (buffered.get(pane.id) ?? 0) + length;
      if (held > 2 * MAX_OUTPUT_CHARS || chunks.length > 2 * MAX_OUTPUT_CHUNKS) {
        const kept = chunks.every((c) => typeof c === "string") ? trimOutput(chunks as string[]) : recentHeld(chunks, MAX_OUTPUT_CHARS, MAX_OUTPUT_CHUNKS);
        buffers.set(pane.id, kept);
        buffered.set(pane.id, kept.reduce((n, c) => n + c.length, 0));
      } else buffered.set(pane.id, held);
    } else {
      buffers.set(pane.id, [piece]);
      buffered.set(pane.id, length);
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
    const text = sessionTail(same ? previous.text : "", tailText(payload));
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
