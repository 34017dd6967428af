// The side panels and the Settings page against a real host: files read and written on disk,
// the clipboard, a director started in a real pane, settings rows in the real database.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { missingPrerequisite, screenText, showPanel, startApp, state, waitFor, waitForPrompt, waitLoaded, workspaceSnapshot } from "../lib/harness.mjs";

const skip = missingPrerequisite();

function seed(dir) {
  mkdirSync(join(dir, "src"));
  writeFileSync(join(dir, "notes.txt"), "first line\n");
  writeFileSync(join(dir, "src", "app.js"), "console.log('app');\n");
  return workspaceSnapshot(dir, 1);
}

const storage = (page, key) => page.evaluate((k) => window.localStorage.getItem(k), key);

describe("side panels and settings", { skip }, () => {
  let app;
  let projectId;
  let shellPaneId;

  before(async () => {
    app = await startApp({ seed });
    await waitLoaded(app.page);
    projectId = (await state(app.page)).project.id;
    // The code editor's CDN is out of reach in the tests, deterministically.
    await app.page.route(/cdn\.jsdelivr\.net/, (route) => route.abort());
    await app.page.keyboard.press("Control+1");
    shellPaneId = (await state(app.page)).panes[0].id;
    await waitFor(async () => (await state(app.page)).panes[0].status === "running", { what: "the shell pane" });
    await waitForPrompt(app.page, shellPaneId);
  });
  after(async () => app?.close());

  it("lists the project's files, opens one and saves an edit to disk without the code editor's CDN", async () => {
    const page = app.page;
    await showPanel(page, "Editor");
    const entry = page.locator(".tn-file-entry", { hasText: "src/app.js" });
    await entry.waitFor();
    assert.equal(await entry.getAttribute("title"), join(app.project.path, "src", "app.js"));
    await page.getByPlaceholder("Search files").fill("NOTES");
    await waitFor(async () => (await page.locator(".tn-file-entry").count()) === 1, { what: "the filtered list" });
    await page.locator(".tn-file-entry", { hasText: "notes.txt" }).click();
    await page.getByText(`Opened ${join(app.project.path, "notes.txt")} · 11 bytes`).waitFor();
    await page.locator('.tn-code-editor[data-editor-state="failed"]').waitFor();
    const text = page.getByRole("textbox", { name: "File text" });
    assert.equal(await text.inputValue(), "first line\n");
    await text.fill("edited in the panel\n");
    await page.getByLabel("Unsaved changes").waitFor();
    await page.locator(".tn-editor-head").getByRole("button", { name: "Save" }).click();
    await page.locator(".tn-editor-message", { hasText: "Saved" }).waitFor();
    assert.equal(readFileSync(join(app.project.path, "notes.txt"), "utf8"), "edited in the panel\n");
    assert.equal(await page.getByLabel("Unsaved changes").count(), 0);
  });

  it("opens the very file each entry names and says when the list is cut", async () => {
    const page = app.page;
    const dir = app.project.path;
    await showPanel(page, "Editor");
    writeFileSync(join(dir, "back\\slash.txt"), "the backslash one\n");
    mkdirSync(join(dir, "back"));
    writeFileSync(join(dir, "back", "slash.txt"), "the folder one\n");
    mkdirSync(join(dir, "many"));
    for (let i = 0; i < 1100; i++) writeFileSync(join(dir, "many", `f${i}.txt`), "");
    await page.getByPlaceholder("Search files").fill("slash");
    await page.getByRole("button", { name: "Refresh files" }).click();
    await page.locator("[data-file-list-cut]").waitFor();
    // Kept although the list is cut: both sit near the root.
    await waitFor(async () => (await page.locator(".tn-file-entry").count()) === 2, { what: "both slash entries" });
    await page.locator(".tn-file-entry", { hasText: "back\\slash.txt" }).click();
    await page.getByText(`Opened ${join(dir, "back\\slash.txt")} · 18 bytes`).waitFor();
    assert.equal(await page.getByRole("textbox", { name: "File text" }).inputValue(), "the backslash one\n");
    await page.getByPlaceholder("Search files").fill("");
  });

  it("keeps browser tabs per project in local storage with a recent list", async () => {
    const page = app.page;
    await showPanel(page, "Browser");
    await page.getByRole("heading", { name: "Browser" }).waitFor();
    await page.getByRole("button", { name: "New tab" }).click();
    const address = page.getByRole("textbox", { name: "Address and search bar" });
    await address.fill("localhost:5173/app");
    await address.press("Enter");
    await address.fill("two words");
    await address.press("Enter");
    const key = `kl-browser-tabs:workspace:${projectId}`;
    await waitFor(async () => JSON.parse((await storage(page, key)) ?? "[]")[0]?.history?.length === 2, { what: "the saved tab" });
    const [tab] = JSON.parse(await storage(page, key));
    assert.deepEqual(tab.history, ["http://localhost:5173/app", "https://duckduckgo.com/?q=two%20words"]);
    assert.equal(await storage(page, `kl-browser-active:workspace:${projectId}`), tab.id);
    await page.getByRole("button", { name: "Back" }).click();
    await waitFor(async () => (await address.inputValue()) === "http://localhost:5173/app", { what: "the address after Back" });
    const recent = JSON.parse(await storage(page, "kl-browser-recent"));
    assert.deepEqual(recent.map((e) => e.url), ["https://duckduckgo.com/?q=two%20words", "http://localhost:5173/app"]);
    // Inside the desktop runtime every tab with an address has a native view.
    assert.equal(await page.locator('[data-mode="native"]').count(), 1);
    await page.getByRole("button", { name: "Tabs" }).click();
    await page.getByRole("button", { name: "Close localhost" }).click();
    await page.getByRole("heading", { name: "Recently opened" }).waitFor();
    await waitFor(async () => (await storage(page, key)) === "[]", { what: "the emptied tab list" });
  });

  it("creates, parks and closes a native view per tab, and falls back to a frame when creation fails", async () => {
    const page = app.page;
    await showPanel(page, "Skills");
    // Record the window operations the panel asks for; creation fails on demand.
    await page.evaluate(() => {
      const bridge = window.__TANDREL__;
      window.__ops = [];
      window.__failCreate = false;
      bridge.window = async (op, args) => {
        window.__ops.push({ op, ...args });
        if (op === "webviewCreate" && window.__failCreate) throw "child views are not available";
        return null;
      };
    });
    const ops = () => page.evaluate(() => window.__ops);
    await showPanel(page, "Browser");
    await page.getByRole("button", { name: "New tab" }).click();
    const address = page.getByRole("textbox", { name: "Address and search bar" });
    await address.fill("example.com");
    await address.press("Enter");
    const created = await waitFor(async () => (await ops()).find((o) => o.op === "webviewCreate"), { what: "a native view" });
    assert.match(created.label, /^kl-browser-\d+-\d+$/);
    assert.equal(created.url, "https://example.com");
    assert.ok(created.width > 1 && created.height > 1, "placed over the visible placeholder");

    await page.getByRole("button", { name: "Tabs" }).click();
    await page.getByRole("menuitem", { name: "New tab" }).click();
    await waitFor(async () => (await ops()).some((o) => o.op === "webviewSetBounds" && o.label === created.label && o.x === -10000 && o.width === 1), { what: "the hidden view parked off-screen" });

    await page.evaluate(() => (window.__failCreate = true));
    const warnings = [];
    page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    const served = `${app.server.url}favicon.svg`;
    await address.fill(served);
    await address.press("Enter");
    const frame = page.locator('[data-mode="frame"] iframe');
    await frame.waitFor({ state: "attached" });
    assert.equal(await frame.getAttribute("src"), served);
    await waitFor(() => warnings.some((w) => w.includes("[nativeWebview] create failed")), { what: "the console warning" });
    await waitFor(async () => (await page.locator(".tn-browser-loadbar").getAttribute("data-loading")) === "false", { what: "the frame's load" });

    await page.getByRole("button", { name: "Tabs" }).click();
    await page.getByRole("button", { name: "Close example.com" }).click();
    await waitFor(async () => (await ops()).some((o) => o.op === "webviewClose" && o.label === created.label), { what: "the closed view" });
    await page.getByRole("button", { name: "Close 127.0.0.1" }).click();
    await page.getByRole("heading", { name: "Browser" }).waitFor();
  });

  it("previews a built-in skill and copies it to the clipboard", async () => {
    const page = app.page;
    await showPanel(page, "Skills");
    await page.getByPlaceholder("Search skills").fill("research");
    await waitFor(async () => (await page.locator(".tn-skill-card").count()) === 2, { what: "two matching skills" });
    await page.locator('[data-skill-id="corvane-skill-research"]').click();
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    const clip = await app.host.invoke("read_clipboard_text");
    assert.match(clip, /^# CorvaneResearch\n\nUse this skill when the task requires external research/);
    await page.getByRole("button", { name: "Back to skills list" }).click();
    await page.getByText("Drag a skill onto a terminal to paste it. Click to preview.").waitFor();
  });

  it("drops a skill card onto a terminal pane as its prompt", async () => {
    const page = app.page;
    await showPanel(page, "Skills");
    await page.getByPlaceholder("Search skills").fill("");
    // Behind a no-op command: a line end after the prompt would run it, and the line typed next
    // would then start with ";" and fail.
    await page.locator(`[data-pane-id="${shellPaneId}"] .xterm`).click();
    await page.keyboard.type(": ");
    await page.dragAndDrop('[data-skill-id="corvane-skill-commits"]', `[data-pane-id="${shellPaneId}"]`);
    await waitFor(async () => (await screenText(page, shellPaneId)).includes("Use the corvanecommits skill for this task."), { what: "the skill prompt in the pane" });
    assert.equal((await state(page)).promptHistory[0].source, "skill");
    // A pane without an agent gets the prompt to read, not to run.
    await page.locator(`[data-pane-id="${shellPaneId}"] .xterm`).click();
    await page.keyboard.type(" ; echo skill-typed-$((2+3))");
    await page.keyboard.press("Enter");
    await waitFor(async () => /^skill-typed-5$/m.test(await screenText(page, shellPaneId)), { what: "the prompt left on the command line" });
  });

  it("plans a mission and launches a stand-alone director in a real pane", async () => {
    const page = app.page;
    await showPanel(page, "Corvane");
    const input = page.getByRole("textbox", { name: "Message Corvane" });
    await input.fill("use Gemini to write the docs. Quickly");
    await input.press("Enter");
    await page.getByText("Gemini is directing this mission through gemini. I created 5 tasks and launched the director terminal.").waitFor();
    const s = await state(page);
    assert.equal(s.missions[0].title, "use Gemini to write the docs");
    const pane = s.panes.find((p) => p.title === "Gemini Director");
    assert.ok(pane, "a pane for the director");
    assert.equal(pane.agentId, "corvane-director-gemini");
    await waitFor(async () => typeof (await state(page)).panes.find((p) => p.id === pane.id)?.processId === "number", { what: "the director's process" });
    const tasks = s.tasks.filter((t) => t.missionId === s.missions[0].id);
    assert.deepEqual(tasks.map((t) => t.status), ["Running", "Backlog", "Backlog", "Backlog", "Backlog"]);
    await page.locator(".tn-coord-dock", { hasText: "5 tasks ready" }).waitFor();
    assert.equal(await page.locator(".tn-coord-line").count(), 3);
  });

  it("saves edited settings as their own rows and adds provider accounts at once", async () => {
    const page = app.page;
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const save = page.getByRole("button", { name: "Save changes" });
    await save.waitFor();
    assert.equal(await save.isDisabled(), true);
    // Without a key the account reads as signed out, and the page offers the sign-in page.
    await page.locator(".tn-set-badge", { hasText: "Signed out" }).waitFor();
    await page.getByText("local-se…sion").waitFor();
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    const nav = page.getByRole("navigation", { name: "Settings sections" });
    await nav.getByRole("button", { name: "Notifications" }).click();
    await page.getByRole("switch", { name: "Toggle informational notifications" }).click();
    assert.equal(await save.isDisabled(), false);
    await save.click();
    await page.getByRole("status").filter({ hasText: "Settings saved." }).waitFor();
    const rows = await app.host.invoke("get_settings");
    assert.equal(rows.notificationTypes.informational, true);
    assert.equal((await state(page)).settings.notificationTypes.informational, true);

    // A provider-account edit reaches the store at once and replaces the unsaved working copy.
    await page.getByRole("switch", { name: "Toggle error notifications" }).click();
    assert.equal(await save.isDisabled(), false);
    await nav.getByRole("button", { name: "API Keys" }).click();
    await page.getByRole("button", { name: "Codex", exact: true }).click();
    await waitFor(async () => (await state(page)).settings.providerAccounts.some((a) => a.label === "Codex Account 2"), { what: "the new account" });
    assert.equal(await save.isDisabled(), true);
    assert.equal((await state(page)).settings.notificationTypes.errors, true);

    await nav.getByRole("button", { name: "Cloud Sync" }).click();
    await page.locator(".tn-set-badge", { hasText: "Missing" }).waitFor();
    const syncNow = page.getByRole("button", { name: "Sync now" });
    assert.equal(await syncNow.isDisabled(), true);
    await page.getByRole("switch", { name: "Toggle cloud sync for active project" }).click();
    assert.equal(await syncNow.isDisabled(), true, "no key is configured");
    assert.equal(await save.isDisabled(), false, "the switch edits the working copy only");
  });
});
