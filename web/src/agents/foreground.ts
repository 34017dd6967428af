// Which program a pane shows: its shell or the program typed into it. A native side without
// the query answers "not found"; the foreground is then unknown and nothing is concluded.
import { listen } from "../bridge/bridge";
import { commands } from "../bridge/invoke";
import { isPaneForeground, type PaneForeground } from "../mission/programs";

export const FOREGROUND_EVENT = "terminal-foreground";

/** The pane's foreground now, or undefined when the native side cannot tell. */
export async function paneForeground(paneId: string): Promise<PaneForeground | undefined> {
  try {
    const reply = await commands.getPaneForeground(paneId);
    return isPaneForeground(reply) ? reply : undefined;
  } catch {
    return undefined;
  }
}

/** Calls `handler` on each change of a pane's foreground; outside the desktop runtime, never. */
export function onForegroundChange(handler: (fg: PaneForeground) => void): () => void {
  try {
    return listen(FOREGROUND_EVENT, (payload) => {
      if (isPaneForeground(payload)) handler(payload);
    });
  } catch {
    return () => {};
  }
}
