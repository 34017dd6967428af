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

export function CodeEditor({ path, value, onChange }: { path: string; value: string; onChange(text: string): void }) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorInstance | undefined>(undefined);
  const changeRef = useRef(onChange);
  changeRef.current = onChange;
  const valueRef = useRef(value);
  valueRef.current = value;
  const [load, setLoad] = useState<EditorLoad>("loading");
  // Text put in by a newly opened file is not an edit.
  const replacing = useRef(false);

  useEffect(() => {
    let gone = false;
    loadMonaco().then(
      (monaco) => {
        if (gone || !host.current) return;
        const instance = monaco.editor.create(host.current, {
          value: valueRef.current,
          theme: "vs-dark",
          minimap: { enabled: false },
          fontSize: 13,
          wordWrap: "on",
          automaticLayout: true,
        });
        instance.onDidChangeModelContent(() => {
          if (!replacing.current) changeRef.current(instance.getValue() ?? "");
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

  // A newly opened file replaces the widget's text; the user's own edits already match it.
  useEffect(() => {
    const instance = editor.current;
    if (!instance || instance.getValue() === value) return;
    replacing.current = true;
    try {
      instance.setValue(value);
    } finally {
      replacing.current = false;
    }
  }, [path, value, load]);

  return (
    <div className="tn-code-editor" data-editor-state={load}>
      {load !== "ready" && (
        <div className={`tn-code-editor-status${load === "failed" ? " tn-note tn-note-amber" : " tn-muted"}`} role="status">
          {load === "loading" ? "Loading code editor…" : "The code editor could not be loaded; editing as plain text."}
        </div>
      )}
      <div ref={host} className="tn-code-editor-host" hidden={load !== "ready"} />
      {load !== "ready" && (
        <textarea
          className="tn-input tn-code-editor-plain"
          aria-label="File text"
          spellCheck={false}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </div>
  );
}
