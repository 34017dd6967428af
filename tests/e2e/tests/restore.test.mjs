// A mission, then the app killed and started again, against a real host with stand-in agent
// tools that print their session and resume the one they are given: every pane resumes its own
// session, no session runs twice, a director's one-shot run is resumed nowhere, and no task
// claims to run without a program.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { writeStandIns } from "../agents/stand-ins.mjs";
import { bufferText, Host, launchBrowser, missingPrerequisite, openApp, serveDist, state, tempDir, waitFor, waitLoaded } from "../lib/harness.mjs";

const skip = missingPrerequisite();
const flatBuffer = async (page, paneId) => (await bufferText(page, paneId)).replace(/\n/g, "");
const UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

/** A saved workspace of three agents (Codex Coordinator, Claude, Codex), shown on its terminal screen. */
function roster(projectPath) {
  const t = new Date().toISOString();
  const project = { id: randomUUID(), name: "shop", path: projectPath, framework: "unknown", packageManager: "unknown", createdAt: t, updatedAt: t, lastOpenedAt: t };
  const summary = { name: "shop", path: projectPath };
  const kinds = [["Coordinator", "codex"], ["Claude 2", "claude"], ["Codex 3", "codex"]];
  const agents = kinds.map(([name, cliType], i) => ({
    id: randomUUID(), projectId: project.id, name, role: i === 0 ? "Coordinator" : "Builder", cliType, command: cliType,
    commandTemplate: "", systemPrompt: "", maxInstances: 1, autoApprove: false, enabled: true, status: "idle",
  }));
  const panes = agents.map((a) => ({ id: randomUUID(), workspaceId: "main", tabId: "main-build", title: a.name, cwd: projectPath, shell: "/bin/bash", status: "idle", agentId: a.id }));
  return {
    view: "workspace", project, projectSummary: summary,
    workspaceHistory: [{ project, summary, layoutCount: 3, agents, panes }],
    layoutCount: 3, terminalLayout: "auto", rightDockTab: "commander", promptHistory: [], previewUrl: "",
    previewDraftUrl: "http://localhost:5173", missions: [], tasks: [], agents, panes,
  };
}

/** The session each pane's program started with, read from what the stand-in printed. */
async function printedSessions(page, panes) {
  const out = {};
  for (const pane of panes) {
    const m = new RegExp(`(?:session id|Session ID): (${UUID})`).exec(await flatBuffer(page, pane.id));
    if (m) out[pane.id] = m[1];
  }
  return out;
}

/** Every session a pane was asked to resume, over all panes. */
async function resumedSessions(page, panes) {
  const out = [];
  for (const pane of panes) {
    for (const m of (await flatBuffer(page, pane.id)).matchAll(new RegExp(`\\[(?:resume|--resume)\\] \\[(${UUID})\\]`, "g"))) out.push({ pane: pane.id, id: m[1] });
  }
  return out;
}

// Killed (nothing gets to finish), or closed while the directors still run (the last save
// written, the programs ended with the app): the start after it is the same.
const ENDINGS = [
  ["killed", (h) => h.crash()],
  ["closed", (h) => h.close()],
];

for (const [ending, end] of ENDINGS) describe(`restore after a mission, the app ${ending}`, { skip }, () => {
  let work, data, project, bin, server, browser, host, page;

  const env = () => ({
    PATH: `${bin}:${process.env.PATH}`,
    HOME: join(work.path, "home"),
    HISTFILE: join(work.path, "home", ".bash_history"),
    STANDIN_OUT: join(work.path, "out"),
  });
  const start = async () => {
    host = new Host(data, env());
    page = await openApp(browser.context, host, server.url);
    await waitLoaded(page);
  };

  before(async () => {
    work = tempDir("tandrel-restore-e2e-");
    data = join(work.path, "data");
    project = join(work.path, "shop");
    bin = join(work.path, "bin");
    for (const dir of ["home", "out", "shop"]) mkdirSync(join(work.path, dir), { recursive: true });
    writeStandIns(bin);
    server = await serveDist();
    browser = await launchBrowser();
    const seed = new Host(data, env());
    await seed.invokeWhenReady("update_settings", { key: "workspaceState", value: roster(project) });
    await seed.close();
    await start();
  });

  after(async () => {
    await page?.close().catch(() => {});
    await host?.close();
    await browser?.close();
    await server?.close();
    work?.remove();
  });

  it("each pane resumes its own session, none twice, and no task runs without its director", async () => {
    // The saved screen comes back and its agents start, each printing its session.
    const agentPanes = await waitFor(async () => {
      const s = await state(page);
      return s.view === "workspace" && s.panes.length === 3 && s.panes.every((p) => p.sessionId) ? s.panes : false;
    }, { timeout: 60000, what: "the three agents to start and report their sessions" });
    // The widgets show what the programs printed once their output is drawn (a pane nobody types
    // in gets short output on the next shared tick).
    const own = await waitFor(async () => {
      const printed = await printedSessions(page, agentPanes);
      return Object.keys(printed).length === 3 ? printed : false;
    }, { what: "each agent's session line on its pane" });
    assert.equal(Object.keys(own).length, 3);

    // A goal for the Coordinator (a Codex director) and one for a director outside the roster.
    await page.getByRole("button", { name: "Show side panel" }).click();
    const input = page.getByLabel("Message Corvane");
    await input.fill("Add a settings page");
    await input.press("Enter");
    await waitFor(async () => (await state(page)).panes.some((p) => p.oneShot && p.title === "Coordinator Director"), { what: "the Codex director's pane" });
    await input.fill("Use gemini to write the user guide");
    await input.press("Enter");
    const running = await waitFor(async () => {
      const s = await state(page);
      return s.tasks.filter((t) => t.title === "Scout the project architecture" && t.status === "Running").length === 2 ? s : false;
    }, { what: "both missions to run" });
    const director = running.panes.find((p) => p.title === "Coordinator Director");
    const directorSession = await waitFor(async () => (await printedSessions(page, [director]))[director.id], { what: "the director's session line" });
    const coordinator = running.agents.find((a) => a.role === "Coordinator");
    assert.equal(coordinator.sessionId, own[agentPanes[0].id], "the director's run took the Coordinator's session");
    await waitFor(async () => ((await host.invoke("get_settings")).workspaceState?.tasks ?? []).length === 10, { what: "the missions to be saved" });

    // Ended, then started again on the same data folder.
    await page.close().catch(() => {});
    await end(host);
    await start();

    const after = await waitFor(async () => {
      const s = await state(page);
      return s.view === "workspace" && agentPanes.every((p) => s.panes.find((q) => q.id === p.id)?.status === "running") ? s : false;
    }, { timeout: 60000, what: "the restored agents to run again" });
    for (const pane of agentPanes) {
      const agent = after.agents.find((a) => a.id === pane.agentId);
      const resumed = agent.cliType === "codex" ? `[resume] [${own[pane.id]}]` : `[--resume] [${own[pane.id]}]`;
      await waitFor(async () => (await flatBuffer(page, pane.id)).includes(resumed), { what: `${agent.name} to resume its own session` });
    }
    const resumes = await resumedSessions(page, after.panes);
    assert.deepEqual(resumes.map((r) => r.id).sort(), Object.values(own).sort(), "a session was resumed twice or in the wrong pane");
    assert.ok(!resumes.some((r) => r.id === directorSession), "the director's one-shot session was resumed");
    // The directors' panes are shells now, with nothing started in them as an agent.
    for (const pane of after.panes.filter((p) => p.title.endsWith(" Director"))) {
      assert.equal(pane.agentId, undefined);
      assert.equal(pane.oneShot, undefined);
    }
    const scouts = after.tasks.filter((t) => t.title === "Scout the project architecture");
    assert.equal(scouts.length, 2);
    for (const t of scouts) assert.equal(t.status, "Ready", `a task is ${t.status} with its director gone`);
    await page.evaluate(() => window.__TANDREL_STORE__.getState().setView("tasks"));
    await waitFor(async () => (await page.locator('[data-column="Ready"] [data-task-note]').count()) === 2, { what: "the board to say the tasks were interrupted" });
    await page.locator('[data-column="Ready"] button', { hasText: "Run again" }).first().waitFor();
  });
});
