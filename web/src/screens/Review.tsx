// Reviewing the open project's changes: git status, diff, tests and an exported report.
import { RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage } from "../bridge/bridge";
import { commands } from "../bridge/invoke";
import type { GitStatus } from "../store/types";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { sizeCache } from "../terminal/client";
import { changedFiles, diffText, reviewReport, tasksIn } from "./logic";
import { runTests, runTestsMessage } from "./runTests";
import { Badge, EmptyState, Section } from "./ui";

export function Review() {
  const project = useWorkspaceStore((s) => s.project);
  const git = useWorkspaceStore((s) => s.git);
  const tasks = useWorkspaceStore((s) => s.tasks);
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState("");
  const [failed, setFailed] = useState(false);
  const [testsMessage, setTestsMessage] = useState<{ text: string; failed: boolean } | undefined>(undefined);
  const projectId = project?.id;
  const projectPath = project?.path;
  // The project a load was started for: a reply that arrives after a switch is dropped.
  const current = useRef<string | undefined>(undefined);
  current.current = projectId;

  const load = useCallback(async () => {
    if (!projectId || projectPath === undefined) return;
    setLoading(true);
    setFailed(false);
    setMessage("");
    try {
      const status = await commands.gitStatus(projectPath);
      if (current.current === projectId) workspaceStore.getState().setGit(status as GitStatus);
    } catch (e) {
      // What is shown must be this project's status: after a failed load there is none, and
      // git's reason is shown rather than an empty list that would read as no changes.
      if (current.current === projectId) {
        workspaceStore.getState().setGit(null);
        setFailed(true);
        setMessage(errorMessage(e));
      }
    } finally {
      setLoading(false);
    }
  }, [projectId, projectPath]);

  useEffect(() => {
    // The status in the store may be another project's; never show or export it here.
    workspaceStore.getState().setGit(null);
    setMessage("");
    void load();
  }, [load]);

  if (!project) return <EmptyState title="No project open" line="Open a project before reviewing changes." />;

  const complete = tasksIn(tasks, "Complete").length;
  const failedTasks = tasksIn(tasks, "Failed").length;
  const files = changedFiles(git);

  const startTests = async () => {
    setTestsMessage(undefined);
    const result = await runTests(project.path, {
      panes: () => workspaceStore.getState().panes,
      ask: (paneId) => commands.getPaneForeground(paneId),
      createPane: (cwd, title) => workspaceStore.getState().createPane(cwd, title),
      run: (paneId, command, cwd) => {
        const size = sizeCache.get(paneId);
        return commands.runCommand(paneId, command, cwd, size?.cols, size?.rows);
      },
      started: (paneId) => workspaceStore.getState().assignPane(paneId, { status: "running" }),
    });
    setTestsMessage({ text: runTestsMessage(result), failed: !result.ok });
  };
  const exportReport = async () => {
    setMessage("");
    setFailed(false);
    try {
      const written = await commands.exportReviewReport(project.path, project.name, reviewReport(project.name, git));
      setMessage(`Exported ${written}`);
    } catch (e) {
      setFailed(true);
      setMessage(errorMessage(e));
    }
  };

  return (
    <div className="tn-two" data-screen="review">
      <Section
        title="Mission review"
        actions={
          <button className="tn-icon-btn" title="Refresh" aria-label="Refresh" disabled={loading} onClick={() => void load()}>
            <RefreshCw size={14} className={loading ? "tn-spin" : undefined} />
          </button>
        }
      >
        <div className="tn-row">
          <Badge tone="green">{`${complete} complete`}</Badge>
          <Badge tone={failedTasks > 0 ? "red" : "neutral"}>{`${failedTasks} failed`}</Badge>
        </div>
        <div className="tn-section-title">Changed files</div>
        <div className="tn-list" data-changed-files>
          {files.length > 0 ? files.map((f) => <code key={f}>{f}</code>) : <span className="tn-muted">{git === null && failed ? "No status to show." : "No changes detected."}</span>}
        </div>
        <div className="tn-row">
          <button className="tn-btn" onClick={() => void startTests()} disabled={!project}>
            Run tests
          </button>
          <button className="tn-btn" onClick={() => void exportReport()}>
            Export report
          </button>
        </div>
        {testsMessage && (
          <div className={testsMessage.failed ? "tn-error-box" : "tn-muted"} data-tests-message role={testsMessage.failed ? "alert" : undefined}>
            {testsMessage.text}
          </div>
        )}
        {message !== "" && (
          <div className={failed ? "tn-error-box" : "tn-muted"} data-export-message role={failed ? "alert" : undefined}>
            {message}
          </div>
        )}
      </Section>
      <Section title="Git diff">
        <pre className="tn-code" style={{ flex: 1, overflow: "auto" }}>
          {diffText(git) || "Refresh to load diff."}
        </pre>
      </Section>
    </div>
  );
}
