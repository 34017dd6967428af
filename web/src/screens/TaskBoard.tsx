// The execution board: six status columns, cards moved by buttons or by drag and drop.
import { useState, type DragEvent } from "react";
import { invoke } from "../bridge/invoke";
import { runTask } from "../mission/dispatch";
import type { Agent, Task } from "../store/types";
import { useWorkspaceStore, workspaceStore } from "../store/workspaceStore";
import { TASK_COLUMNS, tasksIn } from "./logic";
import { Badge, EmptyState } from "./ui";

export const TASK_DRAG_TYPE = "text/task-id";

function setStatus(taskId: string, status: string) {
  workspaceStore.getState().updateTask(taskId, { status });
}

function TaskCard({ task, agents }: { task: Task; agents: Agent[] }) {
  const [error, setError] = useState<string>();
  // Running means a program works on it: the button starts one, it does not only move the card.
  const run = () => {
    setError(undefined);
    void runTask(workspaceStore, invoke, task.id).then((outcome) => {
      if (!outcome.ok) setError(outcome.error);
    });
  };
  const onDragStart = (e: DragEvent) => {
    e.dataTransfer.setData(TASK_DRAG_TYPE, task.id);
    e.dataTransfer.effectAllowed = "copy";
  };
  return (
    <div className="tn-task" draggable onDragStart={onDragStart} data-task-id={task.id}>
      <div className="tn-row" style={{ alignItems: "flex-start" }}>
        <strong className="tn-grow">{task.title}</strong>
        <Badge tone={task.priority === "high" ? "amber" : "neutral"}>{task.priority}</Badge>
      </div>
      <div className="tn-muted">{task.description}</div>
      {task.status !== "Running" && task.errorOutput && <div className="tn-note tn-note-amber" data-task-note>{task.errorOutput}</div>}
      {error && <div className="tn-note tn-note-red">{error}</div>}
      <div className="tn-row">
        <Badge>{task.type}</Badge>
        {task.assignedAgentId !== undefined && <Badge>{agents.find((a) => a.id === task.assignedAgentId)?.name ?? "agent"}</Badge>}
      </div>
      <div className="tn-row">
        <button className="tn-btn" onClick={() => setStatus(task.id, "Ready")}>
          Retry
        </button>
        <button className="tn-btn" onClick={run} disabled={task.status === "Running"}>
          {task.errorOutput && task.status !== "Running" ? "Run again" : "Run"}
        </button>
      </div>
    </div>
  );
}

export function TaskBoard() {
  const tasks = useWorkspaceStore((s) => s.tasks);
  const agents = useWorkspaceStore((s) => s.agents);
  if (tasks.length === 0) {
    return <EmptyState title="No tasks yet" line="Create a mission from Commander to populate the execution board." />;
  }
  return (
    <div className="tn-board" data-screen="tasks">
      {TASK_COLUMNS.map((status) => {
        const inColumn = tasksIn(tasks, status);
        return (
          <div
            key={status}
            className="tn-column"
            data-column={status}
            onDragOver={(e) => {
              e.preventDefault();
              e.dataTransfer.dropEffect = "copy";
            }}
            onDrop={(e) => {
              e.preventDefault();
              const id = e.dataTransfer.getData(TASK_DRAG_TYPE);
              if (id) setStatus(id, status);
            }}
          >
            <div className="tn-column-head">
              <span>{status}</span>
              <Badge>{inColumn.length}</Badge>
            </div>
            {inColumn.map((task) => (
              <TaskCard key={task.id} task={task} agents={agents} />
            ))}
          </div>
        );
      })}
    </div>
  );
}
