import { X } from "lucide-react";
import { workspaceStore } from "../store/workspaceStore";

export function ThemesNotice({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div className="tn-toast" role="status">
      <img src="/brand/icon.png" alt="" width={20} height={20} />
      <div className="tn-toast-text">
        <strong>New themes available</strong>
        <span>Dracula is now the default, with more themes ready.</span>
      </div>
      <button
        className="tn-btn"
        onClick={() => {
          onDismiss();
          workspaceStore.getState().setView("settings");
        }}
      >
        Appearance
      </button>
      <button className="tn-icon-btn" title="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
        <X size={14} />
      </button>
    </div>
  );
}
