// What the page fetches at start: the entry script and the first screen's code, not the code of
// screens and panels that are not shown yet; those arrive when first opened.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { distDir, missingPrerequisite, startApp, waitFor, waitLoaded } from "../lib/harness.mjs";

const skip = missingPrerequisite();

// Texts that only the code of each deferred part carries (they survive minifying).
const DEFERRED = [
  { part: "the terminal widget", marker: "xterm-helper-textarea" },
  { part: "the code editor's loader", marker: "monaco-editor" },
  { part: "the settings page", marker: "Settings sections" },
];

/** The texts of every script the page has fetched so far, read from the built files. */
async function fetchedScripts(page) {
  const paths = await page.evaluate(() =>
    performance
      .getEntriesByType("resource")
      .map((e) => new URL(e.name).pathname)
      .concat([...document.scripts].map((s) => (s.src ? new URL(s.src).pathname : "")))
      .filter((p) => p.endsWith(".js")),
  );
  return [...new Set(paths)].map((p) => ({ path: p, text: readFileSync(join(distDir, p), "utf8") }));
}

describe("page start", { skip }, () => {
  let app;
  before(async () => {
    app = await startApp();
    await waitLoaded(app.page);
    await app.page.getByText("Build the future.").waitFor();
  });
  after(async () => app?.close());

  it("shows the first screen without fetching the code of parts not shown", async () => {
    const scripts = await fetchedScripts(app.page);
    assert.ok(scripts.length > 0);
    for (const { part, marker } of DEFERRED) {
      const holder = scripts.find((s) => s.text.includes(marker));
      assert.equal(holder?.path, undefined, `${part} was fetched at start`);
    }
  });

  it("fetches a deferred screen's code when it is opened, and shows it", async () => {
    const page = app.page;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).waitFor();
    await waitFor(async () => (await fetchedScripts(page)).some((s) => s.text.includes("Settings sections")), {
      what: "the settings page's code",
    });
  });
});
