// Browser tests against the real native side: the built page in Debian's Chromium, with the
// page's `window.__TANDREL__` bridged to a real tandrel-host over its JSON-lines protocol.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");
export const buildDir = resolve(repoRoot, process.env.TANDREL_BUILD_DIR ?? "build");
export const distDir = join(repoRoot, "web", "dist");
export const hostPath = join(buildDir, "tandrel-host");
export const CHROMIUM = process.env.TANDREL_CHROMIUM ?? "/usr/bin/chromium";

/** Why the browser tests cannot run here, or undefined when they can. */
export function missingPrerequisite() {
  if (!existsSync(hostPath)) return `no ${hostPath}: build the native side first`;
  if (!existsSync(join(distDir, "index.html"))) return "no web/dist: run npm run build in web/";
  if (!existsSync(CHROMIUM)) return `no ${CHROMIUM}: install Debian's chromium`;
  return undefined;
}

export function tempDir(prefix = "tandrel-e2e-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  // Shells that were in the folder may still be writing their history as they end.
  const remove = () => {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {
      // Left for the system's temporary-file clean-up.
    }
  };
  return { path: dir, remove };
}

/** Polls `probe` until it returns a truthy value; generous deadline, no fixed sleeps. */
export async function waitFor(probe, { timeout = 30000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** Runs a command inside a private D-Bus session with an unlocked keyring (real Secret Service). */
export const WITH_KEYRING = join(repoRoot, "tests", "support", "with-keyring.sh");

export class Host {
  /** `extraEnv`: variables set over this process's own; one whose value is undefined is left
   *  out. `keyring`: run the host inside its own Secret Service session (its data folder is then
   *  the session's own, removed when the host ends). */
  constructor(dataHome, extraEnv = {}, { keyring = false } = {}) {
    this.dataHome = dataHome;
    this.nextId = 1;
    this.pending = new Map();
    this.eventHandlers = new Set();
    const [program, args] = keyring ? ["bash", [WITH_KEYRING, hostPath]] : [hostPath, []];
    this.child = spawn(program, args, {
      // A home of its own: the user's shell start-up files are slow and may read the terminal.
      env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome, SHELL: "/bin/bash", ...extraEnv },
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.exited = new Promise((r) => this.child.once("exit", (code, signal) => r({ code, signal })));
    createInterface({ input: this.child.stdout }).on("line", (line) => this.onLine(line));
    this.exited.then(() => {
      for (const { resolve } of this.pending.values()) resolve({ error: "tandrel-host exited" });
      this.pending.clear();
    });
  }

  onLine(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof msg.event === "string") {
      for (const h of this.eventHandlers) h(msg.event, msg.payload);
      return;
    }
    const waiter = this.pending.get(msg.id);
    if (!waiter) return;
    this.pending.delete(msg.id);
    waiter.resolve("error" in msg ? { error: msg.error } : { ok: msg.ok });
  }

  /** The raw reply: {ok} or {error}. */
  call(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, { resolve });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  async invoke(cmd, args = {}) {
    const reply = await this.call(cmd, args);
    if ("error" in reply) throw new Error(reply.error);
    return reply.ok;
  }

  /** Calls until the database has finished initialising. */
  async invokeWhenReady(cmd, args = {}) {
    return waitFor(
      async () => {
        const reply = await this.call(cmd, args);
        if ("error" in reply) {
          if (String(reply.error).includes("Database is still initializing")) return false;
          throw new Error(reply.error);
        }
        return { value: reply.ok };
      },
      { what: `${cmd} to answer` },
    ).then((r) => r.value);
  }

  onEvent(handler) {
    this.eventHandlers.add(handler);
    return () => this.eventHandlers.delete(handler);
  }

  /** Ends the host like a crash: no chance to finish anything. */
  async crash() {
    this.child.kill("SIGKILL");
    await this.exited;
  }

  async close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin.end();
    const done = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(undefined), 5000))]);
    if (!done) await this.crash();
  }
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

/** Serves web/dist on 127.0.0.1 the way the app's scheme serves its embedded assets. */
export async function serveDist() {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(distDir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-quic",
];

export async function launchBrowser() {
  const profile = tempDir("tandrel-chromium-");
  const context = await chromium.launchPersistentContext(profile.path, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1500, height: 950 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      profile.remove();
    },
  };
}

// Runs in the page before its scripts: the bridge of the desktop shell, forwarding to the host.
function installBridge() {
  const listeners = new Map();
  window.__TANDREL_TEST__ = true;
  window.__TANDREL__ = {
    windowLabel: "main",
    invoke: (cmd, args) =>
      window.__tandrelInvoke(cmd, args ?? {}).then((reply) => {
        if ("error" in reply) throw reply.error;
        return reply.ok;
      }),
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    window: async () => null,
  };
  window.__tandrelDeliver = (batch) => {
    for (const [event, payload] of batch) {
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };
}

const MAX_BATCH_CHARS = 4 * 1024 * 1024;

function approxSize(payload) {
  return typeof payload?.data === "string" ? payload.data.length : 256;
}

/** A page of the app bridged to `host`. Host events reach the page in order, in batches. */
export async function openApp(context, host, url) {
  const page = await context.newPage();
  await page.exposeFunction("__tandrelInvoke", (cmd, args) => host.call(cmd, args));
  await page.addInitScript(installBridge);
  let queue = [];
  let flushing = false;
  const flush = async () => {
    if (flushing) return;
    flushing = true;
    while (queue.length > 0) {
      // Bounded batches: one protocol message must stay far below the browser's pipe limit.
      let size = 0;
      let n = 0;
      while (n < queue.length && (n === 0 || size < MAX_BATCH_CHARS)) size += approxSize(queue[n++][1]);
      const batch = queue.slice(0, n);
      queue = queue.slice(n);
      try {
        await page.evaluate((b) => window.__tandrelDeliver?.(b), batch);
      } catch {
        // The page is navigating or gone: as in the desktop app, events to no page are lost.
      }
    }
    flushing = false;
  };
  const off = host.onEvent((event, payload) => {
    queue.push([event, payload]);
    void flush();
  });
  page.on("close", off);
  /** Characters of events waiting to be pushed into the page (the benchmark watches it). */
  page.bridgeBacklog = () => queue.reduce((sum, [, payload]) => sum + approxSize(payload), 0);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(url);
  return page;
}

/** A project folder and a saved workspace with panes of a plain shell, at rest. */
export function workspaceSnapshot(projectPath, paneCount = 1) {
  const t = new Date().toISOString();
  const project = { id: randomUUID(), name: "demo", path: projectPath, framework: "unknown", packageManager: "unknown", createdAt: t, updatedAt: t, lastOpenedAt: t };
  const summary = { name: "demo", path: projectPath };
  const panes = Array.from({ length: paneCount }, (_, i) => ({
    id: randomUUID(),
    workspaceId: "main",
    tabId: "main-build",
    title: `Shell ${i + 1}`,
    cwd: projectPath,
    shell: "/bin/bash",
    status: "idle",
  }));
  return {
    view: "workspace",
    project,
    projectSummary: summary,
    workspaceHistory: [{ project, summary, layoutCount: paneCount, agents: [], panes }],
    layoutCount: paneCount,
    terminalLayout: "auto",
    rightDockTab: "commander",
    promptHistory: [],
    previewUrl: "",
    previewDraftUrl: "http://localhost:5173",
    missions: [],
    tasks: [],
    agents: [],
    panes,
  };
}

export const state = (page) => page.evaluate(() => window.__TANDREL_STORE__.getState());

/** The text on a pane's screen, from the terminal widget's own buffer. */
export function screenText(page, paneId) {
  return page.evaluate((id) => window.__TANDREL_TERMINALS__?.get(id)?.screen() ?? "", paneId);
}

/** The pane's whole buffer (scrollback and screen). */
export function bufferText(page, paneId) {
  return page.evaluate((id) => window.__TANDREL_TERMINALS__?.get(id)?.buffer() ?? "", paneId);
}

/** Everything the tests share: a data folder, a host (with `env` over the test's own), a browser
 *  and a served page; `wrap` may stand between the first page and the host. */
export async function startApp({ seed, env = {}, keyring = false, wrap } = {}) {
  const data = tempDir();
  const project = tempDir("tandrel-project-");
  let host = new Host(data.path, env, { keyring });
  const snapshot = seed ? seed(project.path) : undefined;
  if (snapshot) await host.invokeWhenReady("update_settings", { key: "workspaceState", value: snapshot });
  const server = await serveDist();
  const browser = await launchBrowser();
  let page = await openApp(browser.context, wrap ? wrap(host) : host, server.url);
  const app = {
    data,
    project,
    snapshot,
    get host() {
      return host;
    },
    get page() {
      return page;
    },
    server,
    browser,
    /** A new host on the same data folder, and a new page on it (after a crash). */
    async restartHost() {
      await page.close().catch(() => {});
      await host.close();
      host = new Host(data.path);
      page = await openApp(browser.context, host, server.url);
    },
    async close() {
      await browser.close().catch(() => {});
      await host.close().catch(() => {});
      await server.close();
      data.remove();
      project.remove();
    },
  };
  return app;
}

/** Opens Settings at one of its sections, as the user does. */
export async function openSettings(page, section) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: section, exact: true }).click();
}

/** Shows the side panel, when hidden, at one of its tabs. */
export async function showPanel(page, tab) {
  if ((await page.locator(".tn-side-panel").count()) === 0) await page.getByRole("button", { name: "Show side panel" }).click();
  await page.locator(".tn-side-tab", { hasText: tab }).click();
}

/** Waits for the page's first load of the saved workspace to finish. */
export function waitLoaded(page) {
  return page.waitForFunction(() => window.__TANDREL_PERSISTENCE__?.isLoaded() === true, null, { timeout: 30000 });
}

/** The app on a saved workspace of one shell pane, loaded; with that pane's id. */
export async function startOnePaneApp() {
  const app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 1) });
  await waitLoaded(app.page);
  return { app, paneId: (await state(app.page)).panes[0].id };
}

/** Waits until the pane's shell shows its prompt, so typed input reaches the shell itself. */
export function waitForPrompt(page, paneId) {
  return waitFor(async () => /[$#] ?$/m.test((await screenText(page, paneId)).trimEnd()), { what: "the shell prompt" });
}
