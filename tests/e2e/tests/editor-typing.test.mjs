// Typing in the Editor panel against the real host, on a CPU slowed six times: every keystroke
// of a fast burst reaches the file on disk, in the plain text area (code editor out of reach)
// and in the code editor (served from a local copy of the pinned release); Ctrl+S saves; the
// header tells what is on disk; a save refreshes the file list.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join, normalize } from "node:path";
import { after, before, describe, it } from "node:test";
import { missingPrerequisite, openApp, repoRoot, showPanel, startApp, waitFor, waitLoaded, workspaceSnapshot } from "../lib/harness.mjs";

const skip = missingPrerequisite();
const LONG = { timeout: 180000 };
const MONACO_DIR = join(repoRoot, "web", "node_modules", "monaco-editor", "min", "vs");
const MONACO_PATH = "/npm/monaco-editor@0.55.1/min/vs";
const BURST = "The quick brown fox jumps over the lazy dog; 0123456789 and back again.";

async function serveMonaco() {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    const file = normalize(join(MONACO_DIR, path.slice(MONACO_PATH.length)));
    if (!path.startsWith(`${MONACO_PATH}/`) || !file.startsWith(MONACO_DIR) || !existsSync(file)) {
      res.writeHead(404, { "access-control-allow-origin": "*" }).end();
      return;
    }
    const type = file.endsWith(".css") ? "text/css" : "text/javascript";
    res.writeHead(200, { "content-type": type, "access-control-allow-origin": "*" }).end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}${MONACO_PATH}`, close: () => new Promise((r) => server.close(r)) };
}

function seed(dir) {
  writeFileSync(join(dir, "plain.txt"), "");
  writeFileSync(join(dir, "code.txt"), "");
  return workspaceSnapshot(dir, 1);
}

/** Types the burst with no pause between keys while the CPU runs six times slower. */
async function typeBurstThrottled(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 6 });
  try {
    await page.keyboard.type(BURST);
  } finally {
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    await cdp.detach();
  }
}

/** Waits for the file to hold `text`, then holds it to exactly that. */
async function onDisk(file, text) {
  await waitFor(() => readFileSync(file, "utf8") === text, { what: "the typed text on disk", timeout: 30000 }).catch(() => {});
  assert.equal(readFileSync(file, "utf8"), text);
}

const unsaved = (page) => page.locator(".tn-editor-head").getByLabel("Unsaved changes");

describe("typing in the editor", { skip }, () => {
  let app;
  before(async () => {
    app = await startApp({ seed });
    await waitLoaded(app.page);
    await app.page.keyboard.press("Control+1");
  });
  after(async () => app?.close());

  it("the plain text area keeps a fast burst whole, Ctrl+S saves it, and the list shows a new file", LONG, async () => {
    const page = app.page;
    await page.route(/cdn\.jsdelivr\.net/, (route) => route.abort());
    await showPanel(page, "Editor");
    await page.locator(".tn-file-entry", { hasText: "plain.txt" }).click();
    await page.locator('.tn-code-editor[data-editor-state="failed"]').waitFor({ timeout: 60000 });
    // A file made behind the list's back shows once a save refreshes it.
    writeFileSync(join(app.project.path, "made-meanwhile.txt"), "x");
    await page.getByRole("textbox", { name: "File text" }).click();
    await typeBurstThrottled(page);
    await unsaved(page).waitFor();
    await page.locator(".tn-editor-head").getByRole("button", { name: "Save" }).click();
    await onDisk(join(app.project.path, "plain.txt"), BURST);
    await page.getByRole("textbox", { name: "File text" }).click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" More.");
    await unsaved(page).waitFor();
    await page.keyboard.press("Control+s");
    await onDisk(join(app.project.path, "plain.txt"), `${BURST} More.`);
    await page.locator(".tn-editor-message", { hasText: /^Saved$/ }).waitFor();
    assert.equal(await unsaved(page).count(), 0, "saved, and the header carries no unsaved mark");
    assert.equal(await page.getByRole("textbox", { name: "File text" }).inputValue(), `${BURST} More.`);
    await page.locator(".tn-file-entry", { hasText: "made-meanwhile.txt" }).waitFor();
    await page.unroute(/cdn\.jsdelivr\.net/);
  });

  it("the code editor keeps a fast burst whole and in order, and Ctrl+S saves it", LONG, async () => {
    const cdn = await serveMonaco();
    const page = await openApp(app.browser.context, app.host, app.server.url);
    try {
      await page.addInitScript((base) => (window.__TANDREL_MONACO_BASE__ = base), cdn.base);
      await page.reload();
      await waitLoaded(page);
      await page.keyboard.press("Control+1");
      await showPanel(page, "Editor");
      await page.locator(".tn-file-entry", { hasText: "code.txt" }).click();
      await page.locator('.tn-code-editor[data-editor-state="ready"]').waitFor({ timeout: 60000 });
      await page.locator(".tn-code-editor-host .view-lines").click();
      await typeBurstThrottled(page);
      // Monaco may close brackets or quotes as typed; the burst holds none, so the file must
      // be exactly what was typed.
      await page.locator(".tn-editor-head").getByRole("button", { name: "Save" }).click();
      await onDisk(join(app.project.path, "code.txt"), BURST);
      await page.locator(".tn-editor-message", { hasText: /^Saved$/ }).waitFor();
      assert.equal(await unsaved(page).count(), 0);
      await page.locator(".tn-code-editor-host .view-lines").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" More.");
      await unsaved(page).waitFor();
      await page.keyboard.press("Control+s");
      await onDisk(join(app.project.path, "code.txt"), `${BURST} More.`);
      await page.locator(".tn-editor-message", { hasText: /^Saved$/ }).waitFor();
      assert.equal(await unsaved(page).count(), 0);
    } finally {
      await page.close();
      await cdn.close();
    }
  });
});
