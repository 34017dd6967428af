// The first screen of every run.
import { workspaceStore } from "../store/workspaceStore";
import { LoadingNotice } from "./LoadingNotice";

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
      <div className="tn-welcome-hints">
        <span>Ctrl+N · New Terminal</span>
        <span>Ctrl+D · Split Right</span>
        <span>Ctrl+, · Settings</span>
      </div>
    </div>
  );
}
