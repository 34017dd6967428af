// The screens tell the real outcome, lose no change and show no stored secret, driven as a user
// drives them against the real host: a database locked by another program, a credential store
// that refuses, a director whose project folder is gone, a CRLF file in the plain-text editor,
// the code editor's files served tampered, late replies of a previous project, a slow start.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join, normalize } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  missingPrerequisite,
  openApp,
  openSettings,
  repoRoot,
  showPanel,
  startApp,
  state,
  tempDir,
  waitFor,
  waitLoaded,
  workspaceSnapshot,
} from "../lib/harness.mjs";

const skip = missingPrerequisite();
const LONG = { timeout: 90000 };

const dbFile = (dataHome) => join(dataHome, "dev.tandrel.app", "tandrel.sqlite");

/** Another program holding the database: an exclusive transaction of the sqlite3 shell. */
async function lockDatabase(file) {
  const shell = spawn("sqlite3", [file], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  shell.stdout.on("data", (d) => (out += d));
  shell.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
  await waitFor(() => out.includes("locked"), { what: "the database lock" });
  return async () => {
    shell.stdin.end("COMMIT;\n.quit\n");
    await new Promise((r) => shell.once("exit", r));
  };
}

async function stored(host) {
  return (await host.invokeWhenReady("get_settings")).workspaceState;
}

const pill = (page, text) => page.locator(".tn-set-topbar [role=status]", { hasText: text });

describe("failures are told where the user acted", { skip }, () => {
  let app;
  before(async () => {
    // No Secret Service reachable: the credential store refuses every value.
    app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 1), env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/bus" } });
    await waitLoaded(app.page);
  });
  after(async () => app?.close());

  it("a locked database: the page says nothing was saved, stays unsaved, and the change lands once the lock goes", LONG, async () => {
    const page = app.page;
    await openSettings(page, "Appearance");
    const unlock = await lockDatabase(dbFile(app.data.path));
    try {
      await page.getByRole("button", { name: "Zoom in" }).click();
      await page.getByRole("button", { name: "Save changes" }).click();
      await pill(page, "Settings were not saved:").waitFor({ timeout: 60000 });
      assert.equal(await page.getByRole("button", { name: "Save changes" }).isEnabled(), true, "the page stays unsaved");
    } finally {
      await unlock();
    }
    // Kept, not dropped: the zoom the user asked for is stored once the database frees up.
    await waitFor(async () => (await stored(app.host))?.settings?.appScale === 105, { what: "the zoom to be stored", timeout: 30000 });
    await page.getByRole("button", { name: "Save changes" }).click();
    await pill(page, "Settings saved.").waitFor();
    assert.equal((await app.host.invoke("get_settings")).appScale, 105);
  });

  it("a refused provider value is reported on its account, and everything else is still saved", LONG, async () => {
    const page = app.page;
    await openSettings(page, "API Keys");
    const account = page.locator('.tn-set-account[data-account-id="codex-primary"]');
    await account.getByRole("textbox", { name: "Environment variables" }).fill("OPENAI_API_KEY=sk-refused-by-the-store");
    await account.getByRole("alert").filter({ hasText: "The values of Codex Primary were not stored" }).waitFor({ timeout: 30000 });
    await openSettings(page, "Appearance");
    await page.getByRole("button", { name: "Light", exact: true }).click();
    await page.getByRole("button", { name: "Save changes" }).click();
    await pill(page, "Settings were not saved: The values of Codex Primary were not stored").waitFor({ timeout: 30000 });
    const saved = await stored(app.host);
    assert.equal(saved.settings.appearanceThemeMode, "light", "the theme is saved although the secret was refused");
    assert.deepEqual(saved.settings.providerAccounts.find((a) => a.id === "codex-primary").env, {}, "no refused name is saved as if stored");
    assert.ok(!JSON.stringify(await app.host.invoke("get_settings")).includes("sk-refused-by-the-store"));
  });

  it("a director whose project folder is gone is marked failed, its task back in the backlog, its title whole", LONG, async () => {
    const page = app.page;
    await page.locator(".tn-set-topbar").getByRole("button", { name: "Close", exact: true }).click();
    // The account's refused value of the test before would stop the launch earlier, at reading it.
    await page.evaluate(() => window.__TANDREL_STORE__.getState().updateProviderAccount("codex-primary", { env: {} }));
    rmSync(app.project.path, { recursive: true, force: true });
    await showPanel(page, "Corvane");
    const goal = `${"a".repeat(71)}😀 and more`;
    const input = page.getByRole("textbox", { name: "Message Corvane" });
    await input.fill(goal);
    await input.press("Enter");
    const reply = page.getByText(/I could not launch the director: /);
    await reply.first().waitFor({ timeout: 30000 });
    assert.match(await reply.first().innerText(), /Working directory does not exist/);
    const s = await state(page);
    const mission = s.missions[0];
    assert.equal(mission.title, `${"a".repeat(71)}😀`);
    const first = s.tasks.find((t) => t.missionId === mission.id && t.title === "Scout the project architecture");
    assert.equal(first.status, "Backlog");
    const pane = s.panes.find((p) => p.title.endsWith("Director"));
    assert.equal(pane.status, "failed");
    await waitFor(async () => (await stored(app.host))?.missions?.[0]?.title === `${"a".repeat(71)}😀`, { what: "the whole title to be stored" });
  });
});

const MONACO_DIR = join(repoRoot, "web", "node_modules", "monaco-editor", "min", "vs");
const MONACO_PATH = "/npm/monaco-editor@0.55.1/min/vs";

/** The code editor's release served the way its CDN serves it; `tamper` changes one file. */
async function serveMonaco(tamper) {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    const file = normalize(join(MONACO_DIR, path.slice(MONACO_PATH.length)));
    if (!path.startsWith(`${MONACO_PATH}/`) || !file.startsWith(MONACO_DIR) || !existsSync(file)) {
      res.writeHead(404, { "access-control-allow-origin": "*" }).end();
      return;
    }
    let body = readFileSync(file);
    if (tamper && path.endsWith(tamper)) body = Buffer.concat([body, Buffer.from("\n;window.tampered = true;\n")]);
    const type = file.endsWith(".css") ? "text/css" : "text/javascript";
    res.writeHead(200, { "content-type": type, "access-control-allow-origin": "*" }).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}${MONACO_PATH}`, close: () => new Promise((r) => server.close(r)) };
}

function editorSeed(dir) {
  writeFileSync(join(dir, "crlf.txt"), "one\r\ntwo\r\nthree\r\n");
  const snapshot = workspaceSnapshot(dir, 1);
  // A second project, whose file list the page may still be waiting for.
  const other = join(dir, "other");
  mkdirSync(other);
  writeFileSync(join(other, "only-in-other.txt"), "x");
  return snapshot;
}

describe("the editor panel", { skip }, () => {
  let app;
  let releaseList;
  let holdList = false;
  before(async () => {
    app = await startApp({
      seed: editorSeed,
      // The list of the first project can be held back, to arrive after the project changed.
      wrap: (host) => ({
        onEvent: (h) => host.onEvent(h),
        call: async (cmd, args) => {
          if (cmd === "list_files" && holdList && !args.path.endsWith("other")) await new Promise((r) => (releaseList = r));
          return host.call(cmd, args);
        },
      }),
    });
    await waitLoaded(app.page);
  });
  after(async () => app?.close());

  it("the plain-text editor keeps a CRLF file's line ends", LONG, async () => {
    const page = app.page;
    await page.route(/cdn\.jsdelivr\.net/, (route) => route.abort());
    await page.keyboard.press("Control+1");
    await showPanel(page, "Editor");
    await page.locator(".tn-file-entry", { hasText: "crlf.txt" }).click();
    await page.locator('.tn-code-editor[data-editor-state="failed"]').waitFor({ timeout: 30000 });
    await page.getByRole("textbox", { name: "File text" }).fill("one\ntwo edited\nthree\n");
    await page.locator(".tn-editor-head").getByRole("button", { name: "Save" }).click();
    await page.locator(".tn-editor-message", { hasText: "Saved" }).waitFor();
    assert.equal(readFileSync(join(app.project.path, "crlf.txt"), "utf8"), "one\r\ntwo edited\r\nthree\r\n");
  });

  it("a late file list of the previous project is not taken, and its open file is gone", LONG, async () => {
    const page = app.page;
    holdList = true;
    await page.getByRole("button", { name: "Refresh files" }).click();
    await waitFor(() => releaseList !== undefined, { what: "the held list request" });
    const other = join(app.project.path, "other");
    await page.evaluate((path) => {
      const t = new Date().toISOString();
      const project = { id: "other-project", name: "other", path, framework: "unknown", packageManager: "unknown", createdAt: t, updatedAt: t, lastOpenedAt: t };
      window.__TANDREL_STORE__.getState().openWorkspaceSession(project, { name: "other", path });
    }, other);
    await page.locator(".tn-file-entry", { hasText: /^\s*only-in-other\.txt$/ }).waitFor({ timeout: 30000 });
    holdList = false;
    releaseList();
    // Give the late reply every chance to land before looking.
    await app.host.invokeWhenReady("get_settings");
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.locator(".tn-file-entry", { hasText: "crlf.txt" }).count(), 0);
    assert.equal(await page.getByRole("textbox", { name: "File text" }).count(), 0, "the previous project's file is not editable");
  });
});

describe("the code editor's files are checked before they run", { skip }, () => {
  let app;
  before(async () => {
    app = await startApp({ seed: editorSeed });
    await waitLoaded(app.page);
  });
  after(async () => app?.close());

  for (const [what, tamper, outcome] of [
    ["the pinned release as published", undefined, "ready"],
    ["a tampered main script", "/editor/editor.main.js", "failed"],
    ["a tampered loader", "/loader.js", "failed"],
  ]) {
    it(`${what}: the editor is ${outcome === "ready" ? "shown" : "refused for plain text"}`, LONG, async () => {
      const cdn = await serveMonaco(tamper);
      const page = await openApp(app.browser.context, app.host, app.server.url);
      try {
        await page.addInitScript((base) => (window.__TANDREL_MONACO_BASE__ = base), cdn.base);
        await page.reload();
        await waitLoaded(page);
        await page.keyboard.press("Control+1");
        await showPanel(page, "Editor");
        await page.locator(".tn-file-entry", { hasText: "crlf.txt" }).click();
        await page.locator(`.tn-code-editor[data-editor-state="${outcome}"]`).waitFor({ timeout: 60000 });
        if (outcome === "failed") {
          await page.getByText("The code editor could not be loaded; editing as plain text.").waitFor();
          assert.equal(await page.evaluate(() => window.tampered === true), false, "the tampered file never ran");
        }
      } finally {
        await page.close();
        await cdn.close();
      }
    });
  }
});

describe("a slow database start", { skip }, () => {
  let app;
  let releaseLoad;
  before(async () => {
    // The first load is slow: the page's reads of the settings are answered only when let go.
    const held = new Promise((r) => (releaseLoad = r));
    app = await startApp({
      seed: (dir) => workspaceSnapshot(dir, 1),
      wrap: (host) => ({
        onEvent: (h) => host.onEvent(h),
        call: async (cmd, args) => {
          if (cmd === "get_settings") await held;
          return host.call(cmd, args);
        },
      }),
    });
  });
  after(async () => {
    releaseLoad?.();
    await app?.close();
  });

  it("says the workspace is loading and keeps the screen the user went to", LONG, async () => {
    const page = app.page;
    await page.locator("[data-loading-workspace]").waitFor({ timeout: 30000 });
    await page.locator(".tn-welcome-card").click();
    await page.locator('[data-screen="open"] [data-loading-workspace]').waitFor();
    releaseLoad();
    await waitLoaded(page);
    const s = await state(page);
    assert.equal(s.view, "open", "the user is not sent back to the welcome screen");
    assert.equal(s.project?.path, app.project.path, "the saved workspace is restored beside it");
    await page.locator("[data-loading-workspace]").waitFor({ state: "detached" });
  });
});

const keyringSkip = existsSync("/usr/bin/gnome-keyring-daemon") && existsSync("/usr/bin/dbus-run-session") ? undefined : "needs gnome-keyring and dbus";
const ENV_KEY = "env-key-accepted-by-the-stand-in";

const SYNC_KEY = "sync-key-accepted-by-the-stand-in";

/** A local stand-in of the maker's account and sync API: two keys are known, others get 401;
 *  the sync pushes it receives are kept. */
async function serveAccountApi() {
  const pushes = [];
  const server = createServer((req, res) => {
    if (req.method === "POST" && /^\/v1\/projects\/[^/]+\/sync$/.test(req.url ?? "")) {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        pushes.push({ url: req.url, body });
        res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ cursor: "2026-12-16T10:00:00.000Z" }));
      });
      return;
    }
    if (req.url === "/v1/auth/me" && [`Bearer ${ENV_KEY}`, `Bearer ${SYNC_KEY}`].includes(req.headers.authorization ?? "")) {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ email: "dev@example.test", name: "Dev", plan: "pro", onboardingRequired: false }));
      return;
    }
    res.writeHead(401, { "content-type": "application/json" }).end('{"error":"unauthorized"}');
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}`, pushes, close: () => new Promise((r) => server.close(r)) };
}

describe("the account and cloud sync against a local stand-in of the service", { skip: skip ?? keyringSkip }, () => {
  let api;
  before(async () => {
    api = await serveAccountApi();
  });
  after(async () => api?.close());

  it("a key the service rejects stays reported through a refresh, never as Ready", LONG, async () => {
    const app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 1), keyring: true, env: { CORVANE_API_BASE: api.base } });
    try {
      const page = app.page;
      await waitLoaded(page);
      await openSettings(page, "Cloud Sync");
      await page.locator("#corvane-api-key").fill("a-key-the-service-rejects");
      await page.locator(".tn-set-key-form").getByRole("button", { name: "Save", exact: true }).click();
      await page.getByText("HTTP 401 Unauthorized").waitFor({ timeout: 30000 });
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await waitFor(async () => (await page.getByRole("button", { name: "Refresh", exact: true }).isEnabled()), { what: "the refresh" });
      await page.getByText("HTTP 401 Unauthorized").waitFor();
      assert.equal(await page.locator(".tn-set-row", { hasText: "Status" }).getByText("Ready", { exact: true }).count(), 0);
    } finally {
      await app.close();
    }
  });

  it("Sync now right after Save changes pushes what was just saved", LONG, async () => {
    // A slow database: the workspace snapshot takes a while to be written.
    let slowSnapshot = false;
    const app = await startApp({
      seed: (dir) => workspaceSnapshot(dir, 1),
      keyring: true,
      env: { CORVANE_API_BASE: api.base },
      wrap: (host) => ({
        onEvent: (h) => host.onEvent(h),
        call: async (cmd, args) => {
          if (slowSnapshot && cmd === "update_settings" && args.key === "workspaceState") await new Promise((r) => setTimeout(r, 1500));
          return host.call(cmd, args);
        },
      }),
    });
    try {
      const page = app.page;
      await waitLoaded(page);
      await openSettings(page, "Cloud Sync");
      await page.locator("#corvane-api-key").fill(SYNC_KEY);
      await page.locator(".tn-set-key-form").getByRole("button", { name: "Save", exact: true }).click();
      await page.getByRole("switch", { name: "Toggle cloud sync for active project" }).click();
      const before = api.pushes.length;
      slowSnapshot = true;
      await page.getByRole("button", { name: "Save changes" }).click();
      const syncNow = page.getByRole("button", { name: "Sync now" });
      await syncNow.click();
      // The push answers the click itself, not a later background pass.
      const busy = async () => (await syncNow.getAttribute("aria-busy")) === "true";
      await waitFor(busy, { what: "the sync to start", timeout: 5000 }).catch(() => {});
      await waitFor(async () => !(await busy()), { what: "the sync to end" });
      assert.ok(api.pushes.length > before, "Sync now pushed the project just enabled");
      const projectId = (await state(page)).project.id;
      assert.ok(api.pushes.slice(before).some((p) => p.body.includes(projectId)), "the push carries the project just enabled");
    } finally {
      await app.close();
    }
  });

  it("a push of the background sync shows in Last sync while the section stays open", LONG, async () => {
    const app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 1), keyring: true, env: { CORVANE_API_BASE: api.base } });
    try {
      const page = app.page;
      await waitLoaded(page);
      await openSettings(page, "Cloud Sync");
      await page.locator("#corvane-api-key").fill(SYNC_KEY);
      await page.locator(".tn-set-key-form").getByRole("button", { name: "Save", exact: true }).click();
      await page.getByRole("switch", { name: "Toggle cloud sync for active project" }).click();
      await page.getByRole("button", { name: "Save changes" }).click();
      await pill(page, "Settings saved.").waitFor({ timeout: 30000 });
      const lastSync = page.locator(".tn-set-row", { hasText: "Last sync" });
      assert.equal(await lastSync.getByText("No completed sync yet.").count(), 1);
      // No click: the background sync pushes within its period, and the open section follows.
      await lastSync.getByText("No completed sync yet.").waitFor({ state: "detached", timeout: 60000 });
    } finally {
      await app.close();
    }
  });

  it("signing out while the environment key keeps the account signed in says so", LONG, async () => {
    const app = await startApp({ keyring: true, env: { CORVANE_API_BASE: api.base, CORVANE_API_KEY: ENV_KEY } });
    try {
      const page = app.page;
      await waitLoaded(page);
      await openSettings(page, "Account");
      await page.getByText("Active", { exact: true }).waitFor({ timeout: 30000 });
      await page.getByRole("button", { name: "Sign out", exact: true }).click();
      await pill(page, "the CORVANE_API_KEY environment variable keeps this account signed in").waitFor({ timeout: 30000 });
      assert.equal(await pill(page, "Signed out.").count(), 0);
    } finally {
      await app.close();
    }
  });
});

describe("an action runs once, app-wide", { skip }, () => {
  let app;
  let work;
  before(async () => {
    work = tempDir("tandrel-graphify-");
    const bin = join(work.path, "bin");
    mkdirSync(bin);
    // A stand-in of the code-graph tool that records each run and waits to be let go (bounded).
    writeFileSync(
      join(bin, "plumtaro-graphify"),
      `#!/bin/sh\necho run >> '${join(work.path, "runs")}'\ni=0\nwhile [ ! -e '${join(work.path, "go")}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\necho 'Graph built'\n`,
      { mode: 0o755 },
    );
    app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 1), env: { PATH: `${bin}:${process.env.PATH}` } });
    await waitLoaded(app.page);
  });
  after(async () => {
    await app?.close();
    work?.remove();
  });

  it("the code-graph set-up stays busy when its section is left and reopened", LONG, async () => {
    const page = app.page;
    await openSettings(page, "Terminal Behavior");
    await page.getByRole("button", { name: "Install in workspace" }).click();
    await waitFor(() => existsSync(join(work.path, "runs")), { what: "the set-up to start" });
    const nav = page.getByRole("navigation", { name: "Settings sections" });
    await nav.getByRole("button", { name: "Appearance", exact: true }).click();
    await nav.getByRole("button", { name: "Terminal Behavior", exact: true }).click();
    assert.equal(await page.getByRole("button", { name: "Install in workspace" }).isDisabled(), true, "the running set-up cannot start again");
    writeFileSync(join(work.path, "go"), "");
    await pill(page, "Graph built").waitFor({ timeout: 30000 });
    assert.equal(await page.getByRole("button", { name: "Install in workspace" }).isDisabled(), false);
    assert.equal(readFileSync(join(work.path, "runs"), "utf8"), "run\n");
  });
});
