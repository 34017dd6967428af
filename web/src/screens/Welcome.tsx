// The first screen of every run.
import { useState } from "react";
import { useSaveStatus } from "../store/saveStatus";
import { workspaceStore } from "../store/workspaceStore";
import { LoadingNotice } from "./LoadingNotice";

export const UNREADABLE_TEXT =
  "Your saved workspace could not be restored, so Tandrel started with a fresh one. A copy of what was saved is kept " +
  'in the app\'s database (tandrel.sqlite in the data folder, usually ~/.local/share/dev.tandrel.app), as the setting ' +
  '"workspaceState.unreadable", until you dismiss this notice.';

/** Said until dismissed: a saved workspace that could not be restored must not vanish unnoticed. */
function UnreadableNotice() {
  const kept = useSaveStatus((s) => s.unreadableCopy);
  const dismiss = useSaveStatus((s) => s.dismissUnreadable);
  const [error, setError] = useState<string | null>(null);
  if (!kept) return null;
  return (
    <div className="tn-welcome-notice" role="alert" data-unreadable-workspace>
      <p>{UNREADABLE_TEXT}</p>
      {error && <p className="tn-error-box">The copy could not be removed: {error}</p>}
      <button
        className="tn-btn"
        onClick={() =>
          void dismiss().then(
            () => setError(null),
            (e: unknown) => setError(e instanceof Error ? e.message : String(e)),
          )
        }
      >
        Dismiss and delete the copy
      </button>
    </div>
  );
}

export function Welcome() {
  return (
    <div className="tn-welcome" data-screen="welcome">
      <img src="/brand/wordmark-white.png" alt="Corvane" height={36} draggable={false} />
      <h1 className="tn-heading">Build the future.</h1>
      <p className="tn-line">Choose how you want to work.</p>
      <button className="tn-welcome-card" onClick={() => workspaceStore.getState().setView("open")}>
        <img src="/brand/icon.png" alt="" width={28} height={28} draggable={false} />
        <span className="tn-grow" style={{ textAlign: "left", fontWeight: 600 }}>
          Tandrel
        </span>
        <kbd>Ctrl+T</kbd>
      </button>
      <LoadingNotice />
      <UnreadableNotice />
      <div className="tn-welcome-hints">
        <span>Ctrl+N · New Terminal</span>
        <span>Ctrl+D · Split Right</span>
        <span>Ctrl+, · Settings</span>
      </div>
    </div>
  );
}
