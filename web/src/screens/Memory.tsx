// The project's memory notes: search, list, read, write.
import { useEffect, useRef, useState } from "react";
import { errorMessage } from "../bridge/bridge";
import { commands } from "../bridge/invoke";
import { useUnsavedText } from "../lib/unsaved";
import { useWorkspaceStore } from "../store/workspaceStore";
import { EmptyState, Section } from "./ui";

export function Memory() {
  const project = useWorkspaceStore((s) => s.project);
  const [search, setSearch] = useState("");
  const [title, setTitle] = useState("");
  const [content, setContent] = useState("");
  // The note as it was last read or written: what differs from it is not saved yet.
  const [written, setWritten] = useState({ title: "", content: "" });
  const [status, setStatus] = useState("");
  const [names, setNames] = useState<string[]>([]);
  const projectId = project?.id;
  const projectPath = project?.path;
  const current = useRef<string | undefined>(undefined);
  current.current = projectId;
  const titleInput = useRef<HTMLInputElement>(null);
  const selectTitle = useRef(false);
  useEffect(() => {
    if (!selectTitle.current) return;
    selectTitle.current = false;
    titleInput.current?.focus();
    titleInput.current?.select();
  });

  const loadList = async (path: string, query: string, forProject: string) => {
    try {
      const list = await commands.listMemoryNotes(path, query);
      if (current.current === forProject && Array.isArray(list)) setNames(list.filter((n) => typeof n === "string"));
    } catch {
      // A failed load keeps the previous list.
    }
  };

  useEffect(() => {
    if (projectId && projectPath !== undefined) void loadList(projectPath, search, projectId);
  }, [projectId, projectPath, search]);

  const dirty = project !== null && title.trim() !== "" && (content !== written.content || title !== written.title) && content.trim() !== "";
  const writeNote = async () => {
    if (!project) return;
    const saved = await commands.writeMemoryNote(project.path, title, content);
    setTitle(saved);
    setWritten({ title: saved, content });
    setStatus(`Saved ${saved}`);
    void loadList(project.path, search, project.id);
  };
  useUnsavedText("memory-note", dirty, `the memory note ${title.trim()}`, writeNote);

  if (!project) return <EmptyState title="No project open" line="Open a project before creating project memory." />;

  const open = async (name: string) => {
    setStatus("");
    try {
      const text = await commands.readMemoryNote(project.path, name);
      // Only a note that was read takes the title, so Save never writes one note's text under another's name.
      setTitle(name);
      setContent(typeof text === "string" ? text : "");
      setWritten({ title: name, content: typeof text === "string" ? text : "" });
    } catch (e) {
      setStatus(errorMessage(e));
    }
  };
  const save = async () => {
    try {
      await writeNote();
    } catch (e) {
      setStatus(errorMessage(e));
    }
  };

  return (
    <div className="tn-two" data-screen="memory">
      <Section title="Project memory">
        <input className="tn-input" placeholder="Search memory" value={search} onChange={(e) => setSearch(e.target.value)} />
        <div className="tn-list" data-note-list>
          {names.length === 0 ? (
            <span className="tn-muted">No notes found.</span>
          ) : (
            names.map((name) => (
              <button key={name} className={`tn-list-item${name === title ? " tn-list-item-on" : ""}`} onClick={() => void open(name)}>
                {name}
              </button>
            ))
          )}
        </div>
      </Section>
      <Section>
        <div className="tn-row">
          <input
            className="tn-input tn-grow"
            placeholder="note-title.md"
            aria-label="Note title"
            ref={titleInput}
            value={title}
            onChange={(e) => setTitle(e.target.value)}
          />
          <button
            className="tn-btn"
            onClick={() => {
              setTitle("new-note.md");
              setContent("# new-note\n\n");
              // A fresh template is nothing typed yet.
              setWritten({ title: "new-note.md", content: "# new-note\n\n" });
              setStatus("");
              // The default title is selected, so typing replaces it rather than adding to it.
              selectTitle.current = true;
            }}
          >
            New
          </button>
          <button className="tn-btn tn-btn-primary" disabled={title.trim() === ""} onClick={() => void save()}>
            Save
          </button>
        </div>
        {status !== "" && (
          <div className="tn-muted" data-memory-status>
            {status}
          </div>
        )}
        <textarea
          className="tn-input tn-textarea"
          placeholder="# project-overview.md"
          aria-label="Note content"
          value={content}
          onChange={(e) => setContent(e.target.value)}
        />
      </Section>
    </div>
  );
}
