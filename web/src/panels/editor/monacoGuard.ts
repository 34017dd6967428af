// The code editor comes from a public CDN into the page that holds the command table, so no file
// of it runs unchecked: every script and style sheet it adds must match the hash of the pinned
// release built into the app (subresource integrity), and its workers start only from text
// whose hash was checked first. A file that is not in the table does not load at all.
import { testHooksEnabled } from "../../lib/testHooks";
import { MONACO_INTEGRITY, MONACO_VERSION } from "./monacoIntegrity";

export const MONACO_CDN_BASE = `https://cdn.jsdelivr.net/npm/monaco-editor@${MONACO_VERSION}/min/vs`;

/** Where the editor's files come from; the browser tests point it at a local server. */
export function monacoBase(): string {
  const override = (window as Window & { __TANDREL_MONACO_BASE__?: unknown }).__TANDREL_MONACO_BASE__;
  return testHooksEnabled() && typeof override === "string" ? override.replace(/\/+$/, "") : MONACO_CDN_BASE;
}

/** The expected hash of an address under `base`; undefined for anything else or an unknown file. */
export function expectedHash(url: string, base: string): string | undefined {
  if (!url.startsWith(`${base}/`)) return undefined;
  const file = url.slice(base.length + 1).split(/[?#]/)[0];
  return Object.prototype.hasOwnProperty.call(MONACO_INTEGRITY, file) ? MONACO_INTEGRITY[file] : undefined;
}

let guarded = false;

/**
 * The editor's loaders add their <script> and <link> elements with appendChild on the document's
 * head or body and offer no hook to set `integrity`; so appendChild of those two elements (the
 * instances, not every node) sets it on the editor's own files before they are fetched. Files
 * from anywhere else pass unchanged.
 */
export function guardMonacoFiles(base: string): void {
  if (guarded) return;
  guarded = true;
  for (const parent of [document.head, document.body]) {
    const append = parent.appendChild.bind(parent);
    parent.appendChild = function <T extends Node>(node: T): T {
      const url = node instanceof HTMLScriptElement ? node.src : node instanceof HTMLLinkElement ? node.href : "";
      if (url.startsWith(`${base}/`)) {
        const hash = expectedHash(url, base);
        if (hash === undefined) {
          // Not part of the pinned release: refused, and its loader told so as by a failed fetch.
          queueMicrotask(() => node.dispatchEvent(new Event("error")));
          return node;
        }
        const el = node as unknown as HTMLScriptElement | HTMLLinkElement;
        el.integrity = hash;
        el.crossOrigin = "anonymous";
      }
      return append(node);
    };
  }
}

const WORKER_FILES: Readonly<Record<string, string>> = {
  json: "json.worker",
  css: "css.worker",
  scss: "css.worker",
  less: "css.worker",
  html: "html.worker",
  handlebars: "html.worker",
  razor: "html.worker",
  typescript: "ts.worker",
  javascript: "ts.worker",
};

async function sha384(bytes: ArrayBuffer): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-384", bytes);
  let binary = "";
  for (const b of new Uint8Array(digest)) binary += String.fromCharCode(b);
  return `sha384-${btoa(binary)}`;
}

/** A worker of the editor, started from its file's text once that matched its hash. */
export async function checkedWorker(base: string, label: string): Promise<Worker> {
  const stem = WORKER_FILES[label] ?? "editor.worker";
  const file = Object.keys(MONACO_INTEGRITY).find((f) => f.startsWith(`assets/${stem}-`));
  if (!file) throw new Error(`No ${stem} in the pinned code editor release`);
  const reply = await fetch(`${base}/${file}`, { credentials: "omit" });
  if (!reply.ok) throw new Error(`HTTP ${reply.status} for ${file}`);
  const bytes = await reply.arrayBuffer();
  if ((await sha384(bytes)) !== MONACO_INTEGRITY[file]) throw new Error(`${file} does not match the pinned code editor release`);
  // The checked bytes themselves start the worker, so nothing fetched later can differ. The
  // address stays valid: a worker reads its script after the constructor returns.
  return new Worker(URL.createObjectURL(new Blob([bytes], { type: "text/javascript" })), { name: label });
}
