// Terminal history across restarts: while "Restore terminal history on restart" is on, each
// pane's recent output is saved under a settings key of its own, and a pane's first widget after
// a restart (or a reload of the page) draws it above what the pane prints next. It is only ever
// drawn: the widget writes it through `writeWithoutAnswers`, so no query in it is answered.
import { commands } from "../bridge/invoke";
import type { WorkspaceStoreApi } from "../store/workspaceStore";

/** Settings key of a pane's saved history: one key per pane keeps each save small. */
export const HISTORY_KEY_PREFIX = "terminalHistory:";
/** Characters kept per pane: a few screens of an agent's session, and at sixteen panes still
 *  a small part of the settings the app reads at start. */
export const HISTORY_CHARS = 64 * 1024;
/** Saved at most this often while output keeps coming; the pending save is written at quit. */
export const HISTORY_SAVE_MS = 5000;
/** Between one run's history and the next run's output. */
const RUN_SEPARATOR = "\r\n";

const loaded = new Map<string, string>();

/** The last HISTORY_CHARS of `text`, from a line start where there is one, so the kept text does
 *  not begin inside an escape sequence cut in two. */
export function historyTail(text: string, limit = HISTORY_CHARS): string {
  if (text.length <= limit) return text;
  const cut = text.slice(text.length - limit);
  const line = cut.indexOf("\n");
  return line >= 0 && line < cut.length - 1 ? cut.slice(line + 1) : cut;
}

/** What was saved for the pane in an earlier run (empty when nothing, or the setting is off). */
export function savedHistory(paneId: string): string {
  return loaded.get(paneId) ?? "";
}

export interface TerminalHistory {
  /** Writes what waits to be saved. */
  settle(): Promise<void>;
  stop(): void;
}

interface Backend {
  getSettings(): Promise<Record<string, unknown>>;
  updateSettings(key: string, value: unknown): Promise<unknown>;
}

/** Reads the saved histories, then saves each pane's output as it changes. */
export function startTerminalHistory(store: WorkspaceStoreApi, backend: Backend = commands): TerminalHistory {
  /** Keys this run holds a value under (read, or written). */
  const held = new Set<string>();
  /** What was last written per pane, so an unchanged pane is not written again. */
  const written = new Map<string, string>();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  let saving: Promise<void> = Promise.resolve();

  const ready = backend
    .getSettings()
    .then((settings) => {
      // The store's settings may not be loaded yet: the saved ones say whether history is kept.
      const saved = (settings?.workspaceState as { settings?: { terminalRestoreHistory?: unknown } } | undefined)?.settings;
      const on = saved?.terminalRestoreHistory !== false;
      for (const [key, value] of Object.entries(settings ?? {})) {
        if (!key.startsWith(HISTORY_KEY_PREFIX) || typeof value !== "string" || value.length === 0) continue;
        const paneId = key.slice(HISTORY_KEY_PREFIX.length);
        held.add(paneId);
        written.set(paneId, value);
        if (on && !loaded.has(paneId)) loaded.set(paneId, value);
      }
    })
    .catch(() => {});

  const knownPanes = (): Set<string> => {
    const s = store.getState();
    const ids = new Set(s.panes.map((p) => p.id));
    for (const session of s.workspaceHistory) for (const p of session.panes ?? []) ids.add(p.id);
    return ids;
  };

  const save = async () => {
    timer = undefined;
    await ready;
    const s = store.getState();
    const on = s.settings.terminalRestoreHistory !== false;
    const known = knownPanes();
    const writes: [string, string | null][] = [];
    for (const paneId of held) {
      // A closed pane's history, or every history once the setting is off, is cleared.
      if (!on || !known.has(paneId)) writes.push([paneId, null]);
    }
    if (on) {
      for (const [paneId, chunks] of Object.entries(s.terminalOutput)) {
        if (!known.has(paneId) || chunks.length === 0) continue;
        const earlier = loaded.get(paneId);
        const text = historyTail((earlier ? earlier + RUN_SEPARATOR : "") + chunks.join(""));
        if (written.get(paneId) !== text) writes.push([paneId, text]);
      }
    }
    for (const [paneId, text] of writes) {
      try {
        await backend.updateSettings(HISTORY_KEY_PREFIX + paneId, text);
      } catch {
        continue;
      }
      if (text === null) {
        held.delete(paneId);
        written.delete(paneId);
      } else {
        held.add(paneId);
        written.set(paneId, text);
      }
    }
  };

  const schedule = () => {
    if (stopped || timer !== undefined) return;
    timer = setTimeout(() => {
      saving = saving.then(save);
    }, HISTORY_SAVE_MS);
  };

  const off = store.subscribe((s, before) => {
    if (s.terminalOutput !== before.terminalOutput || s.panes !== before.panes || s.settings.terminalRestoreHistory !== before.settings.terminalRestoreHistory)
      schedule();
  });

  return {
    settle: async () => {
      if (timer !== undefined) {
        clearTimeout(timer);
        timer = undefined;
        saving = saving.then(save);
      }
      await saving;
    },
    stop: () => {
      stopped = true;
      off();
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    },
  };
}
