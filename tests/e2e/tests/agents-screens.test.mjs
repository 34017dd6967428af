// The task board, review and memory screens against a real host and a real git repository.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { missingPrerequisite, startApp, state, waitFor, waitLoaded, workspaceSnapshot } from "../lib/harness.mjs";

const skip = missingPrerequisite();

function git(cwd, ...args) {
  return execFileSync("git", ["-c", "user.email=e2e@example.invalid", "-c", "user.name=e2e", ...args], { cwd, encoding: "utf8" });
}

function task(id, projectId, title, status, priority) {
  const t = new Date().toISOString();
  return {
    id, missionId: "m1", projectId, title, description: `${title} description`, acceptanceCriteria: [], type: "feature",
    priority, status, dependencies: [], relatedFiles: [], commandPrompt: "", createdAt: t, updatedAt: t,
  };
}

function seed(dir) {
  git(dir, "init", "-q", "-b", "main");
  writeFileSync(join(dir, "README.md"), "# demo\n");
  git(dir, "add", "README.md");
  git(dir, "commit", "-q", "-m", "first");
  writeFileSync(join(dir, "README.md"), "# demo\n\nchanged line\n");
  const snapshot = workspaceSnapshot(dir, 0);
  snapshot.tasks = [task("t1", snapshot.project.id, "Build the cart", "Backlog", "high"), task("t2", snapshot.project.id, "Write docs", "Backlog", "medium")];
  return snapshot;
}

async function navigate(page, label) {
  await page.getByRole("button", { name: "Navigate" }).click();
  await page.getByRole("button", { name: label }).click();
}

describe("agent screens", { skip }, () => {
  let app;

  before(async () => {
    app = await startApp({ seed });
    await waitLoaded(app.page);
  });
  after(async () => app?.close());

  it("moves a task between columns by drag and drop, and back with Retry", async () => {
    const page = app.page;
    await page.keyboard.press("Control+2");
    await page.locator('[data-column="Backlog"] [data-task-id="t1"]').waitFor();
    const stamped = (await state(page)).tasks.find((t) => t.id === "t1").updatedAt;
    await page.dragAndDrop('[data-task-id="t1"]', '[data-column="Needs Review"]');
    await waitFor(async () => (await state(page)).tasks.find((t) => t.id === "t1").status === "Needs Review", { what: "the dropped task's status" });
    assert.notEqual((await state(page)).tasks.find((t) => t.id === "t1").updatedAt, stamped);
    await page.locator('[data-column="Needs Review"] [data-task-id="t1"]').waitFor();
    assert.equal(await page.locator('[data-column="Needs Review"] .tn-badge').first().textContent(), "1");
    await page.locator('[data-task-id="t1"]').getByRole("button", { name: "Retry" }).click();
    await page.locator('[data-column="Ready"] [data-task-id="t1"]').waitFor();
    assert.equal((await state(page)).tasks.find((t) => t.id === "t2").status, "Backlog");
  });

  it("exports a review report of the repository's changes with the exact lines", async () => {
    const page = app.page;
    const dir = app.project.path;
    await navigate(page, "Review");
    await page.locator("[data-changed-files]").getByText("README.md").waitFor();
    // What the screen loaded (the export itself then adds the untracked .tandrel folder).
    const status = await app.host.invoke("git_status", { path: dir });
    await page.getByRole("button", { name: "Export report" }).click();
    const message = await page.locator("[data-export-message]");
    await waitFor(async () => (await message.textContent())?.startsWith("Exported "), { what: "the export message" });
    const file = (await message.textContent()).slice("Exported ".length);
    assert.equal(file, join(dir, ".tandrel", "missions", "demo-review.md"));
    assert.ok(status.diff.includes("+changed line"));
    assert.equal(
      readFileSync(file, "utf8"),
      ["# Review report: demo", "", "Branch: main", "", "## Changed files", ...status.changedFiles.map((f) => `- ${f}`), "", "## Diff", "```diff", status.diff, "```"].join("\n"),
    );

    // A failed export must not leave the earlier success on screen.
    rmSync(join(dir, ".tandrel", "missions"), { recursive: true });
    writeFileSync(join(dir, ".tandrel", "missions"), "not a folder");
    await page.getByRole("button", { name: "Export report" }).click();
    await waitFor(async () => !(await message.textContent())?.startsWith("Exported ") && (await message.getAttribute("role")) === "alert", {
      what: "the export error",
    });
    rmSync(join(dir, ".tandrel", "missions"));
  });

  it("shows git's reason when the repository cannot be read, not an empty list", async () => {
    const page = app.page;
    const index = join(app.project.path, ".git", "index");
    const kept = readFileSync(index);
    await navigate(page, "Review");
    await page.locator("[data-changed-files]").getByText("README.md").waitFor();
    writeFileSync(index, kept.subarray(0, 10));
    try {
      await page.getByRole("button", { name: "Refresh" }).click();
      const message = page.locator("[data-export-message]");
      await waitFor(async () => (await message.getAttribute("role")) === "alert" && (await message.textContent())?.includes("index file smaller than expected"), {
        what: "git's message",
      });
      assert.equal(await page.locator("[data-changed-files]").textContent(), "No status to show.");
    } finally {
      writeFileSync(index, kept);
    }
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.locator("[data-changed-files]").getByText("README.md").waitFor();
    assert.equal(await page.locator("[data-export-message]").count(), 0);
  });

  it("saves a memory note and reopens it; a failed read keeps the open note", async () => {
    const page = app.page;
    const dir = app.project.path;
    await page.keyboard.press("Control+3");
    await page.getByRole("button", { name: "New", exact: true }).click();
    assert.equal(await page.getByLabel("Note title").inputValue(), "new-note.md");
    assert.equal(await page.getByLabel("Note content").inputValue(), "# new-note\n\n");
    await page.getByLabel("Note title").fill("e2e-note");
    await page.getByLabel("Note content").fill("# e2e\n\nremember the cart");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.locator("[data-memory-status]").getByText("Saved e2e-note.md").waitFor();
    assert.equal(await page.getByLabel("Note title").inputValue(), "e2e-note.md");
    assert.equal(readFileSync(join(dir, ".tandrel", "memory", "e2e-note.md"), "utf8"), "# e2e\n\nremember the cart");
    await page.locator("[data-note-list]").getByRole("button", { name: "e2e-note.md" }).waitFor();

    // A second note, then leave and come back: the list reloads and a click reads the note.
    mkdirSync(join(dir, ".tandrel", "memory"), { recursive: true });
    writeFileSync(join(dir, ".tandrel", "memory", "other.md"), "other text");
    await page.keyboard.press("Control+2");
    await page.keyboard.press("Control+3");
    assert.equal(await page.getByLabel("Note title").inputValue(), "");
    await page.locator("[data-note-list]").getByRole("button", { name: "other.md" }).waitFor();
    await page.locator("[data-note-list]").getByRole("button", { name: "e2e-note.md" }).click();
    await waitFor(async () => (await page.getByLabel("Note content").inputValue()) === "# e2e\n\nremember the cart", { what: "the reopened note" });
    assert.equal(await page.getByLabel("Note title").inputValue(), "e2e-note.md");

    // The other note vanishes on disk: clicking it must not put its name over this note's text.
    rmSync(join(dir, ".tandrel", "memory", "other.md"));
    await page.locator("[data-note-list]").getByRole("button", { name: "other.md" }).click();
    await page.locator("[data-memory-status]").waitFor();
    assert.equal(await page.getByLabel("Note title").inputValue(), "e2e-note.md");
    assert.equal(await page.getByLabel("Note content").inputValue(), "# e2e\n\nremember the cart");
    assert.ok(!existsSync(join(dir, ".tandrel", "memory", "other.md")));
  });
});
