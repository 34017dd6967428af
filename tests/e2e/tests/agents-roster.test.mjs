// The main road against a real host: open a folder, build a Squad roster, launch it, watch each
// agent's tool start in its pane, capture its session id, and resume it after a restart.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { writeStandIns } from "../agents/stand-ins.mjs";
import { bufferText, Host, launchBrowser, missingPrerequisite, openApp, serveDist, state, tempDir, waitFor, waitLoaded } from "../lib/harness.mjs";

const skip = missingPrerequisite();
// The pane's buffer breaks long lines at the terminal's width.
const flatBuffer = async (page, paneId) => (await bufferText(page, paneId)).replace(/\n/g, "");
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/;

describe("agent roster", { skip }, () => {
  let work, data, project, bin, server, browser, host, page;

  const env = () => ({
    PATH: `${bin}:${process.env.PATH}`,
    HOME: join(work.path, "home"),
    HISTFILE: join(work.path, "home", ".bash_history"),
    STANDIN_OUT: join(work.path, "out"),
    TANDREL_HOST_PICK_DIRECTORY: project,
  });
  const startHostAndPage = async () => {
    host = new Host(data.path, env());
    page = await openApp(browser.context, host, server.url);
    await waitLoaded(page);
  };
  const stopHostAndPage = async () => {
    await page?.close().catch(() => {});
    await host?.close();
  };
  const savedAgents = async () => (await host.invoke("get_settings")).workspaceState?.agents ?? [];

  before(async () => {
    work = tempDir("tandrel-agents-e2e-");
    data = { path: join(work.path, "data") };
    project = join(work.path, "shop");
    bin = join(work.path, "bin");
    mkdirSync(join(work.path, "home"), { recursive: true });
    mkdirSync(join(work.path, "out"), { recursive: true });
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "package.json"), JSON.stringify({ name: "shop", scripts: { test: "echo ok" } }));
    execFileSync("git", ["init", "-q"], { cwd: project });
    writeStandIns(bin);
    server = await serveDist();
    browser = await launchBrowser();
    await startHostAndPage();
  });

  after(async () => {
    await stopHostAndPage();
    await browser?.close();
    await server?.close();
    work?.remove();
  });

  it("opens the folder, launches a Squad, and captures each agent's session", async () => {
    await page.locator(".tn-welcome-card").click();
    // Blanks are sent as typed; the native message shows in the error box and the view stays.
    await page.getByLabel("Project folder").fill("   ");
    await page.getByRole("button", { name: "Scan and continue" }).click();
    await page.locator(".tn-error-box").waitFor();
    assert.ok(((await page.locator(".tn-error-box").textContent()) ?? "").length > 0);
    assert.equal((await state(page)).view, "open");
    await page.getByRole("button", { name: "Browse" }).click();
    await waitFor(async () => (await page.getByLabel("Project folder").inputValue()) === project, { what: "the picked folder" });
    await page.getByRole("button", { name: "Scan and continue" }).click();
    await waitFor(async () => (await state(page)).view === "layout", { what: "the roster builder" });

    // One agent cannot be removed; Add Agent appends one of the last agent's type.
    await page.locator('[data-preset="solo"]').click();
    await waitFor(async () => (await state(page)).agents.length === 1, { what: "the Solo roster" });
    const remove = page.locator('[data-agent-card="0"] button[aria-label="Remove agent"]');
    assert.equal(await remove.isDisabled(), true);
    assert.equal(await remove.getAttribute("title"), "Need at least one agent");
    await page.getByRole("button", { name: "Add Agent" }).click();
    await waitFor(async () => (await state(page)).layoutCount === 2, { what: "the added agent" });
    assert.deepEqual((await state(page)).agents.map((a) => a.name), ["Coordinator", "Codex 2"]);

    await page.locator('[data-preset="squad"]').click();
    await waitFor(async () => (await state(page)).agents.length === 4, { what: "the Squad roster" });
    // The second agent becomes a Claude agent.
    await page.locator('[data-agent-card="1"]').getByRole("button", { name: "Claude", exact: true }).click();
    await waitFor(async () => (await state(page)).agents[1]?.cliType === "claude", { what: "the Claude agent" });
    assert.equal(await page.getByText("4 agents ready").count(), 1);
    await page.getByRole("button", { name: "Launch", exact: true }).click();

    const s = await waitFor(async () => {
      const st = await state(page);
      return st.view === "workspace" && st.panes.length === 4 && st.agents.every((a) => a.sessionId) ? st : false;
    }, { timeout: 60000, what: "four agents to run and report their sessions" });

    for (const pane of s.panes) {
      const agent = s.agents.find((a) => a.id === pane.agentId);
      const buffer = await waitFor(async () => {
        const text = await flatBuffer(page, pane.id);
        return text.includes(`session id: ${agent.sessionId}`) || text.includes(`Session ID: ${agent.sessionId}`) ? text : false;
      }, { what: `the ${agent.cliType} stand-in in its pane` });
      assert.match(buffer, new RegExp(`stand-in ${agent.cliType} argc=`));
      assert.match(agent.sessionId, UUID);
      if (agent.cliType === "codex") assert.match(buffer, /\[mcp_servers\.tandrel\.command='npm'\]/);
      // One argument: the option takes any number of files, so its file is attached to it.
      if (agent.cliType === "claude") assert.match(buffer, /\[--mcp-config=\.tandrel\/mcp\.json\]/);
      // Auto-approve is off: no bypass flag on the line.
      assert.doesNotMatch(buffer, /dangerously/);
    }
  });

  it("resumes every agent with its captured session after a restart", async () => {
    const before = await state(page);
    const ids = Object.fromEntries(before.agents.map((a) => [a.id, a.sessionId]));
    await waitFor(async () => (await savedAgents()).every((a) => a.sessionId === ids[a.id]) && (await savedAgents()).length === 4, {
      what: "the sessions to be saved",
    });
    await stopHostAndPage();
    await startHostAndPage();

    // The screen shown when the app went comes back.
    await waitFor(async () => (await state(page)).view === "workspace", { what: "the terminal screen to come back" });
    const s = await waitFor(async () => {
      const st = await state(page);
      return st.view === "workspace" && st.panes.length === 4 ? st : false;
    }, { what: "the workspace after the restart" });
    for (const pane of s.panes) {
      const agent = s.agents.find((a) => a.id === pane.agentId);
      const resumed = agent.cliType === "codex" ? `[resume] [${ids[agent.id]}]` : `[--resume] [${ids[agent.id]}]`;
      await waitFor(async () => (await flatBuffer(page, pane.id)).includes(resumed), { what: `${agent.cliType} to resume ${ids[agent.id]}` });
    }
    assert.deepEqual(Object.fromEntries((await state(page)).agents.map((a) => [a.id, a.sessionId])), ids);
  });
});
