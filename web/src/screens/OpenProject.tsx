// Picking a project folder, scanning it and entering its workspace.
import { Check, Loader2 } from "lucide-react";
import { useState } from "react";
import { errorMessage } from "../bridge/bridge";
import { commands } from "../bridge/invoke";
import type { Project, ProjectSummary } from "../store/types";
import { workspaceStore } from "../store/workspaceStore";
import { installAction, runOnce } from "../lib/busy";
import { LoadingNotice } from "./LoadingNotice";

const STEPS = ["Choose folder", "Scan project", "Configure launch"];

export function OpenProject() {
  const [folder, setFolder] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const browse = async () => {
    try {
      const picked = await commands.pickProjectDirectory();
      if (typeof picked === "string" && picked !== "") setFolder(picked);
    } catch {
      // A failed picker is not shown; the field stays as it was.
    }
  };

  const scan = async () => {
    setBusy(true);
    setError("");
    try {
      const reply = await commands.openWorkspace(folder);
      const project = reply.project as Project;
      const summary = reply.summary as ProjectSummary;
      // One set-up per project at a time, app-wide: one already running (from Settings) does it.
      if (workspaceStore.getState().settings.autoInstallGraphify) await runOnce(installAction(project.path), () => commands.installGraphify(project.path));
      workspaceStore.getState().openWorkspaceSession(project, summary);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="tn-screen" data-screen="open">
      <div className="tn-screen-narrow" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
        <LoadingNotice />
        <div className="tn-eyebrow">New workspace</div>
        <h1 className="tn-heading">Add a project to Tandrel.</h1>
        <p className="tn-line">Pick a folder, Tandrel scans it for framework + scripts, then you choose the terminal layout and CLI agents.</p>
        <div className="tn-steps">
          {STEPS.map((label, i) => {
            const done = i === 0 && folder !== "";
            return (
              <span key={label} className={`tn-step${done ? " tn-step-done" : ""}`}>
                <span className="tn-step-num">{done ? <Check size={12} /> : i + 1}</span>
                {label}
              </span>
            );
          })}
        </div>
        <div className="tn-row">
          <input
            className="tn-input tn-grow"
            style={{ padding: "7px 10px" }}
            placeholder="/home/you/projects/my-app"
            spellCheck={false}
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
            aria-label="Project folder"
          />
          <button className="tn-btn" onClick={() => void browse()}>
            Browse
          </button>
        </div>
        {error !== "" && (
          <div className="tn-error-box" role="alert">
            {error}
          </div>
        )}
        <div className="tn-footer">
          <span className="tn-muted">Local-first · nothing leaves your machine</span>
          <span className="tn-spacer" />
          <button className="tn-btn tn-btn-primary" disabled={folder === "" || busy} onClick={() => void scan()}>
            {busy && <Loader2 size={14} className="tn-spin" />}
            Scan and continue
          </button>
        </div>
      </div>
    </div>
  );
}
