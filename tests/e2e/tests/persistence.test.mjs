// The workspace survives a reload and a crash of the native side, through the real database.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { missingPrerequisite, startApp, state, waitFor, waitLoaded, workspaceSnapshot } from "../lib/harness.mjs";

const skip = missingPrerequisite();

async function storedState(host) {
  const settings = await host.invokeWhenReady("get_settings");
  return settings.workspaceState;
}

describe("workspace persistence", { skip }, () => {
  let app;

  before(async () => {
    app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 2) });
    await waitLoaded(app.page);
  });

  after(async () => app?.close());

  it("a reload restores the workspace from the database with panes at rest", async () => {
    const page = app.page;
    await page.keyboard.press("Control+1");
    await waitFor(async () => (await state(page)).panes.every((p) => p.status === "running"), { what: "both shells to run" });
    // A third pane (Ctrl+D splits the active pane) makes a change to save.
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("Control+d");
    await waitFor(async () => (await state(page)).panes.length === 3, { what: "the split" });
    const before = await state(page);
    await waitFor(async () => (await storedState(app.host))?.panes?.length === 3, { what: "the save" });
    const stored = await storedState(app.host);
    assert.ok(stored.panes.every((p) => p.status === "idle" && !("processId" in p)), "the saved panes are at rest");

    await page.reload();
    await waitLoaded(page);
    // Restored at rest: the panes start only once the terminal screen shows them again.
    const restored = await state(page);
    const earlier = new Set(before.panes.map((p) => p.processId).filter((id) => id !== undefined));
    assert.ok(restored.panes.every((p) => (p.status === "idle" && p.processId === undefined) || earlier.has(p.processId)));
    // The screen shown at the save comes back once the restored panes are settled.
    const after = await waitFor(async () => {
      const s = await state(page);
      return s.view === "workspace" ? s : false;
    }, { what: "the terminal screen to come back" });
    assert.equal(after.project.id, before.project.id);
    assert.deepEqual(after.panes.map((p) => p.id), before.panes.map((p) => p.id));
    // Shown again, the restored panes run again; their shells outlived the page, so they are
    // taken up as they are, not replaced by new processes.
    await page.keyboard.press("Control+1");
    await waitFor(async () => (await state(page)).panes.every((p) => p.status === "running"), { what: "restored panes to run" });
    await new Promise((r) => setTimeout(r, 500));
    for (const pane of (await state(page)).panes) {
      assert.ok(pane.processId === undefined || earlier.has(pane.processId), `pane ${pane.id} got a new process ${pane.processId}`);
    }
  });

  it("a crash of the native side between changes loses at most the last 2 s of them", async () => {
    const page = app.page;
    // Changes every 100 ms keep the debounce from firing: only the 2 s longest wait saves.
    const marks = [];
    const start = Date.now();
    for (let i = 1; Date.now() - start < 4500; i++) {
      await page.evaluate((n) => window.__TANDREL_STORE__.getState().setLayoutCount(100 + n), i);
      marks.push({ value: 100 + i, at: Date.now() });
      await new Promise((r) => setTimeout(r, 100));
    }
    const crashAt = Date.now();
    await app.host.crash();
    await app.restartHost();
    await waitLoaded(app.page);
    const restored = (await state(app.page)).layoutCount;
    // Allowance beyond the 2 s: a save in flight when the host died, and a slow machine.
    const SLACK_MS = 1000;
    const mustHave = marks.filter((m) => m.at <= crashAt - 2000 - SLACK_MS).pop();
    assert.ok(mustHave, "changes ran long enough");
    assert.ok(restored >= mustHave.value, `restored ${restored}, expected at least ${mustHave.value}`);
    assert.ok(restored <= marks.at(-1).value);
  });
});

/** A stored workspace of some megabytes: a long history of sessions, each with its agents'
 *  panes (saved before panes kept their own session) and prompts, and many tasks that were
 *  running when the app closed. */
function largeWorkspace(projectPath) {
  const base = workspaceSnapshot(projectPath, 2);
  const t = base.project.createdAt;
  const prompt = "p".repeat(300);
  const workspaceHistory = Array.from({ length: 1500 }, (_, i) => {
    const project = { ...base.project, id: `project-${i}`, name: `project ${i}`, path: `${projectPath}/p${i}` };
    const summary = { name: project.name, path: project.path };
    const agents = [0, 1].map((k) => ({
      id: `agent-${i}-${k}`, projectId: project.id, name: `Agent ${k}`, role: "Builder", cliType: "claude", command: "claude",
      commandTemplate: "", systemPrompt: "", maxInstances: 1, autoApprove: false, enabled: true, status: "idle", sessionId: `s-${i}-${k}`,
    }));
    const panes = Array.from({ length: 10 }, (_, j) => ({
      id: `pane-${i}-${j}`, workspaceId: "main", tabId: "main-build", title: `Shell ${j}`, cwd: project.path, shell: "/bin/bash", status: "idle",
      ...(j < 2 ? { agentId: agents[j].id } : {}),
    }));
    const promptHistory = Array.from({ length: 12 }, (_, j) => ({ id: `pr-${i}-${j}`, projectId: project.id, source: "composer", prompt, createdAt: t }));
    return { project, summary, layoutCount: 10, agents, panes, promptHistory };
  });
  const tasks = Array.from({ length: 5000 }, (_, i) => ({
    id: `task-${i}`, missionId: "m1", projectId: base.project.id, title: `Task ${i}`, description: prompt, acceptanceCriteria: [],
    type: "research", priority: "high", status: "Running", dependencies: [], relatedFiles: [], commandPrompt: "", createdAt: t, updatedAt: t,
  }));
  return { ...base, view: "tasks", workspaceHistory: [...base.workspaceHistory, ...workspaceHistory], tasks };
}

describe("a large stored workspace", { skip }, () => {
  let app;

  before(async () => {
    app = await startApp({ seed: largeWorkspace });
  });

  after(async () => app?.close());

  it("comes back as it was stored, its panes with their agents' sessions, its running tasks interrupted, and the saved screen shows again", async () => {
    const page = app.page;
    const stored = app.snapshot;
    assert.ok(JSON.stringify(stored).length > 10_000_000);
    await waitLoaded(page);
    const restored = await waitFor(async () => {
      const s = await state(page);
      return s.view === "tasks" ? s : false;
    }, { what: "the saved screen to come back", timeout: 60000 });
    const expected = stored.workspaceHistory.map((session) => ({
      ...session,
      panes: session.panes.map((p) => (p.agentId ? { ...p, sessionId: session.agents.find((a) => a.id === p.agentId).sessionId } : p)),
    }));
    assert.deepEqual(restored.workspaceHistory, expected);
    assert.equal(restored.tasks.length, stored.tasks.length);
    assert.ok(restored.tasks.every((t) => t.status === "Ready"), "no task claims to run without a program");
    assert.ok(await page.locator(".tn-frame").isVisible());
    // The page answers again once the restore is done.
    assert.equal(await page.evaluate(() => window.__TANDREL_STORE__.getState().view), "tasks");
  });
});
