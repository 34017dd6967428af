// The code editor widget. Monaco comes from its public CDN the first time an editor is shown,
// every file checked against the pinned release's hashes (monacoGuard); until it is there (or
// when it cannot be reached or a file does not match) a plain text area edits the same text, so
// opening, editing and saving never depend on the network.
import loader from "@monaco-editor/loader";
import { useEffect, useRef, useState } from "react";
import { checkedWorker, guardMonacoFiles, monacoBase } from "./monacoGuard";

type MonacoApi = Awaited<ReturnType<typeof loader.init>>;
type EditorInstance = ReturnType<MonacoApi["editor"]["create"]>;
export type EditorLoad = "loading" | "ready" | "failed";

let monacoPromise: Promise<MonacoApi> | undefined;
let rejectionGuard = false;

/**
 * Workaround for @monaco-editor/loader 1.x: its makeCancelable (lib/es/utils/makeCancelable.js)
 * chains `.then` without a rejection handler, so a CDN script that fails to load also surfaces
 * as an unhandled rejection of the script's error Event, although `init()` itself is handled
 * here. Only that one rejection is silenced. Remove once the loader handles its own chain.
 */
function silenceLoaderScriptRejection(e: PromiseRejectionEvent) {
  const target = e.reason instanceof Event ? e.reason.target : null;
  if (target instanceof HTMLScriptElement && target.src.includes("monaco-editor")) e.preventDefault();
}

function loadMonaco(): Promise<MonacoApi> {
  if (!rejectionGuard) {
    rejectionGuard = true;
    window.addEventListener("unhandledrejection", silenceLoaderScriptRejection);
  }
  if (!monacoPromise) {
    const base = monacoBase();
    guardMonacoFiles(base);
    loader.config({ paths: { vs: base } });
    const env = window as Window & { MonacoEnvironment?: { getWorker(id: string, label: string): Promise<Worker> } };
    env.MonacoEnvironment = { getWorker: (_id, label) => checkedWorker(base, label) };
  }
  monacoPromise ??= loader.init().catch((error: unknown) => {
    // A later editor may try again once the network is back.
    monacoPromise = undefined;
    throw error;
  });
  return monacoPromise;
}

/**
 * The widget owns the text while the user types: the page only hears of each change. Its text is
 * set from outside only when another file is opened (`opened` changes), never from a value
 * handed back through a render, which can be older than what the user has typed since.
 */
export function CodeEditor({
  opened,
  initial,
  onChange,
}: {
  path: string;
  /** Tells one opening of a file from another. */
  opened: number;
  /** The opened file's text. */
  initial: string;
  onChange(text: string): void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorInstance | undefined>(undefined);
  const changeRef = useRef(onChange);
  changeRef.current = onChange;
  // The latest text of this opening, whichever editor holds it: the widget starts from it when it
  // arrives after the user has typed in the plain text area.
  const latest = useRef(initial);
  const latestOpening = useRef(opened);
  if (latestOpening.current !== opened) {
    latestOpening.current = opened;
    latest.current = initial;
  }
  const widgetOpening = useRef(opened);
  const [load, setLoad] = useState<EditorLoad>("loading");
  // Text put in by a newly opened file is not an edit.
  const replacing = useRef(false);

  const edited = (text: string) => {
    latest.current = text;
    changeRef.current(text);
  };

  useEffect(() => {
    let gone = false;
    loadMonaco().then(
      (monaco) => {
        if (gone || !host.current) return;
        widgetOpening.current = latestOpening.current;
        const instance = monaco.editor.create(host.current, {
          value: latest.current,
          theme: "vs-dark",
          minimap: { enabled: false },
          fontSize: 13,
          wordWrap: "on",
          automaticLayout: true,
        });
        instance.onDidChangeModelContent(() => {
          if (!replacing.current) edited(instance.getValue() ?? "");
        });
        editor.current = instance;
        setLoad("ready");
      },
      () => {
        if (!gone) setLoad("failed");
      },
    );
    return () => {
      gone = true;
      editor.current?.dispose();
      editor.current = undefined;
    };
    // The widget is created once; new files arrive through the effect below.
  }, []);

  // A newly opened file replaces the widget's text.
  useEffect(() => {
    const instance = editor.current;
    if (!instance || widgetOpening.current === opened) return;
    widgetOpening.current = opened;
    replacing.current = true;
    try {
      instance.setValue(initial);
    } finally {
      replacing.current = false;
    }
  }, [opened, initial, load]);

  return (
    <div className="tn-code-editor" data-editor-state={load}>
      {load !== "ready" && (
        <div className={`tn-code-editor-status${load === "failed" ? " tn-note tn-note-amber" : " tn-muted"}`} role="status">
          {load === "loading" ? "Loading code editor…" : "The code editor could not be loaded; editing as plain text."}
        </div>
      )}
      <div ref={host} className="tn-code-editor-host" hidden={load !== "ready"} />
      {load !== "ready" && (
        // Uncontrolled: the text area keeps every keystroke itself, and a render never writes an
        // older text back into it. A new opening is a new text area.
        <textarea
          key={opened}
          className="tn-input tn-code-editor-plain"
          aria-label="File text"
          spellCheck={false}
          defaultValue={latest.current}
          onChange={(e) => edited(e.currentTarget.value)}
        />
      )}
    </div>
  );
}
