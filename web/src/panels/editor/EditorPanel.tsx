// The Editor panel: the open project's file list above a code editor. A file read from the
// list reaches the editor as the page event "tandrel-open-file".
import { FileText, RefreshCw, Save } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../../bridge/invoke";
import { errorMessage } from "../../bridge/bridge";
import { EVENT_FILE_SAVED, EVENT_OPEN_FILE, publish } from "../../frame/events";
import { EmptyState } from "../../screens/ui";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { FILE_PATH_MIME } from "../../terminal/drops";
import { CodeEditor } from "./CodeEditor";
import { absolutePath, fileList, filterFiles, isCutList, lineEndOf, withLineEnds } from "./files";
import { useUnsavedText } from "../../lib/unsaved";

export function EditorPanel() {
  const project = useWorkspaceStore((s) => s.project);
  if (!project) {
    return (
      <div className="tn-editor-panel">
        <EmptyState title="No folder open" line="Pick a folder to browse files and preview code right here, alongside your terminals." />
        <div className="tn-muted tn-editor-hint">Select a file from the tree to preview it here.</div>
      </div>
    );
  }
  return (
    <div className="tn-editor-panel">
      {/* Keyed by the project: a late reply of the previous project's list or file lands in a
          component that is gone, and a file of that project is no longer editable. */}
      <div className="tn-editor-files">
        <FileList key={project.id} projectId={project.id} projectPath={project.path} />
      </div>
      <div className="tn-editor-main">
        <Editor key={project.id} />
      </div>
    </div>
  );
}

function FileList({ projectId, projectPath }: { projectId: string; projectPath: string }) {
  const [files, setFiles] = useState<string[]>([]);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState<string | undefined>();
  const [opened, setOpened] = useState<{ path: string; length: number } | undefined>();

  // Only the newest request's reply counts, and none once the list is gone (another project).
  const latest = useRef(0);
  const gone = useRef(false);
  useEffect(
    () => () => {
      gone.current = true;
    },
    [],
  );
  const current = (request: number) => !gone.current && request === latest.current;

  const refresh = useCallback(() => {
    const request = ++latest.current;
    commands.listFiles(projectId, projectPath).then(
      (reply) => {
        if (!current(request)) return;
        const list = fileList(reply);
        if (list) setFiles(list);
        setError(undefined);
      },
      (e: unknown) => current(request) && setError(errorMessage(e)),
    );
  }, [projectId, projectPath]);

  useEffect(() => {
    refresh();
    // A new project reloads on its own, and so does a save (it may have made a file); the
    // refresh button does the rest.
    const onSaved = () => refresh();
    window.addEventListener(EVENT_FILE_SAVED, onSaved);
    return () => window.removeEventListener(EVENT_FILE_SAVED, onSaved);
  }, [projectId]);

  const open = (path: string) => {
    commands.readFile(path).then(
      (content) => {
        if (gone.current) return;
        const text = typeof content === "string" ? content : "";
        setError(undefined);
        setOpened({ path, length: text.length });
        publish(EVENT_OPEN_FILE, { path, content: text });
      },
      (e: unknown) => !gone.current && setError(errorMessage(e)),
    );
  };

  return (
    <>
      <div className="tn-editor-filter">
        <input className="tn-input" placeholder="Search files" aria-label="Search files" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <button className="tn-icon-btn" aria-label="Refresh files" title="Refresh files" onClick={refresh}>
          <RefreshCw size={13} />
        </button>
      </div>
      {error !== undefined && <div className="tn-note tn-note-red" role="alert">{error}</div>}
      {isCutList(files) && (
        <div className="tn-note" data-file-list-cut>
          The project has more files than this list holds: it shows the {files.length} nearest the project root.
        </div>
      )}
      <ul className="tn-file-list">
        {filterFiles(files, filter).map((rel) => {
          const abs = absolutePath(projectPath, rel);
          return (
            <li key={rel}>
              <button
                className="tn-file-entry"
                title={abs}
                draggable
                onDragStart={(e) => {
                  e.dataTransfer.effectAllowed = "copy";
                  e.dataTransfer.setData(FILE_PATH_MIME, abs);
                  e.dataTransfer.setData("text/plain", abs);
                }}
                onClick={() => open(abs)}
              >
                <FileText size={12} aria-hidden /> {rel}
              </button>
            </li>
          );
        })}
      </ul>
      {opened && (
        <div className="tn-muted tn-editor-footer">
          Opened {opened.path} · {opened.length} bytes
        </div>
      )}
    </>
  );
}

/** What the editor holds of the open file: `disk` is the text as the editor shows it that matches
 *  the file on disk (as read, or as last saved), `opened` tells one opening from another. */
interface OpenFile {
  path: string;
  content: string;
  opened: number;
}

function Editor() {
  const [file, setFile] = useState<OpenFile | undefined>();
  // The latest text lives in a ref: every keystroke lands there at once, whatever React renders
  // meanwhile, and a save takes exactly what was typed up to that moment.
  const textRef = useRef("");
  const [text, setText] = useState("");
  const [disk, setDisk] = useState("");
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | undefined>();
  const openings = useRef(0);
  const gone = useRef(false);
  useEffect(
    () => () => {
      gone.current = true;
    },
    [],
  );

  useEffect(() => {
    const onOpen = (e: Event) => {
      const detail = (e as CustomEvent<{ path?: unknown; content?: unknown }>).detail;
      if (typeof detail?.path !== "string") return;
      const content = typeof detail.content === "string" ? detail.content : "";
      setFile({ path: detail.path, content, opened: ++openings.current });
      textRef.current = content;
      setText(content);
      setDisk(content);
      setMessage(undefined);
    };
    window.addEventListener(EVENT_OPEN_FILE, onOpen);
    return () => window.removeEventListener(EVENT_OPEN_FILE, onOpen);
  }, []);

  // One save at a time; a save asked for meanwhile follows with the text of its own moment.
  // Rejects with the reason when the file was not written (closing the window waits on it).
  const inFlight = useRef<Promise<void> | undefined>(undefined);
  const fileRef = useRef(file);
  fileRef.current = file;
  const saveFile = useCallback((): Promise<void> => {
    const target = fileRef.current;
    if (!target) return Promise.resolve();
    const run = async () => {
      const sent = textRef.current;
      // Unedited text goes back as it came; edited text keeps the file's own line ends.
      const content = sent === target.content ? sent : withLineEnds(sent, lineEndOf(target.content));
      setSaving(true);
      setMessage("Saving…");
      try {
        await commands.writeFile(target.path, content);
        if (gone.current || fileRef.current?.opened !== target.opened) return;
        setDisk(sent);
        // Typed while the save was under way: on disk is the earlier text, and the header says so.
        setMessage(textRef.current === sent ? "Saved" : "Saved an earlier version; newer changes are not saved yet");
        publish(EVENT_FILE_SAVED, { path: target.path });
      } catch (e: unknown) {
        if (!gone.current) setMessage(errorMessage(e));
        throw e;
      } finally {
        if (!gone.current) setSaving(false);
      }
    };
    const next = (inFlight.current ?? Promise.resolve()).catch(() => {}).then(run);
    inFlight.current = next;
    void next
      .finally(() => {
        if (inFlight.current === next) inFlight.current = undefined;
      })
      .catch(() => {});
    return next;
  }, []);
  const save = useCallback(() => void saveFile().catch(() => {}), [saveFile]);
  const dirty = file !== undefined && text !== disk;
  useUnsavedText("editor", dirty, file?.path ?? "", saveFile);

  if (!file) return <EmptyState title="No file open" line="Open a file from the explorer or review screen to inspect and edit it." />;

  return (
    <div
      className="tn-editor"
      onKeyDownCapture={(e) => {
        // Ctrl+S saves in both editors; taken before either widget (or the browser) sees it.
        if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "s") {
          e.preventDefault();
          e.stopPropagation();
          save();
        }
      }}
    >
      <div className="tn-editor-head">
        <span className="tn-editor-path" title={file.path}>
          {file.path}
          {dirty && <span aria-label="Unsaved changes"> *</span>}
        </span>
        <button className="tn-btn" onClick={save} disabled={saving && !dirty} title="Save (Ctrl+S)">
          <Save size={12} /> Save
        </button>
      </div>
      {message !== undefined && (
        <div className="tn-muted tn-editor-message" role="status">
          {dirty && message === "Saved" ? undefined : message}
        </div>
      )}
      <CodeEditor
        path={file.path}
        opened={file.opened}
        initial={file.content}
        onChange={(next) => {
          textRef.current = next;
          setText(next);
        }}
      />
    </div>
  );
}
