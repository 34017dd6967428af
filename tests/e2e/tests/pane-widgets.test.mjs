// A pane's terminal widget across views, maximising, reloads and restarts, against a real host:
// the program in the pane receives what the user types and the answers to its own live queries,
// never answers made up from replaying what it printed before; a hidden pane keeps up with its
// program; built-in skills dropped on a pane and Review's "Run tests" land where they can work.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  bufferText,
  missingPrerequisite,
  screenText,
  showPanel,
  startApp,
  startOnePaneApp,
  state,
  waitFor,
  waitForPrompt,
  waitLoaded,
  workspaceSnapshot,
} from "../lib/harness.mjs";

const skip = missingPrerequisite();

// The app on one shell pane, shown on the terminal screen with its prompt up.
async function startAtThePrompt() {
  const started = await startOnePaneApp();
  await started.app.page.keyboard.press("Control+1");
  await waitForPrompt(started.app.page, started.paneId);
  return started;
}

// Each query with a pattern of the widget's answer to it, so the test knows the live answers
// have all arrived before it starts looking for answers that must never come.
const QUERIES = [
  ["\x1b[c", /\x1b\[\?1;2c/], // primary device attributes
  ["\x1b[>c", /\x1b\[>0;276;0c/], // secondary device attributes
  ["\x1b[6n", /\x1b\[\d+;\d+R/], // cursor position
  ["\x1b[5n", /\x1b\[0n/], // status
  ["\x1b]11;?\x07", /\x1b\]11;rgb:/], // background colour
  ["\x1b]10;?\x07", /\x1b\]10;rgb:/], // foreground colour
  ["\x1b]4;1;?\x07", /\x1b\]4;1;rgb:/], // a palette colour
  ["\x1b[?2004$p", /\x1b\[\?2004;\d\$y/], // a mode
  ["\x1bP$qm\x1b\\", /\x1bP[01]\$r/], // a setting
];

// Prints the queries once in raw mode, then appends every byte it reads to the record file.
const RECORDER = `
import os, sys, termios, tty
record = sys.argv[1]
fd = sys.stdin.fileno()
tty.setraw(fd)
queries = ${JSON.stringify(QUERIES.map(([q]) => q))}
os.write(1, ("recorder-ready\\r\\n" + "".join(queries)).encode())
with open(record, "ab", buffering=0) as out:
    while True:
        data = os.read(fd, 4096)
        if not data:
            break
        out.write(data)
`;

function recorded(file) {
  return existsSync(file) ? readFileSync(file, "latin1") : "";
}

async function typeInto(page, paneId, text) {
  await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
  await page.keyboard.type(text);
}

describe("pane widgets", { skip }, () => {
  let app;
  let first;
  let second;

  before(async () => {
    app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 2) });
    await waitLoaded(app.page);
    [first, second] = (await state(app.page)).panes.map((p) => p.id);
    await app.page.keyboard.press("Control+1");
    await waitFor(async () => (await state(app.page)).panes.every((p) => p.status === "running"), { what: "both shells" });
    await waitForPrompt(app.page, first);
    await waitForPrompt(app.page, second);
  });
  after(async () => app?.close());

  it("a program that asked the terminal questions once gets no answers from views shown again, maximising or a reload", async () => {
    const page = app.page;
    const script = join(app.project.path, "recorder.py");
    const record = join(app.project.path, "recorded.bin");
    writeFileSync(script, RECORDER);
    await typeInto(page, first, `python3 ${script} ${record}`);
    await page.keyboard.press("Enter");
    await waitFor(() => QUERIES.every(([, answer]) => answer.test(recorded(record))), { what: "the live answers" });
    const live = recorded(record);

    const showAgain = [
      ["another screen and back", async () => {
        for (const view of ["tasks", "review", "memory", "settings", "workspace"]) {
          await page.evaluate((v) => window.__TANDREL_STORE__.getState().setView(v), view);
          await page.locator(`.tn-frame[data-view="${view}"]`).waitFor();
        }
      }],
      ["the other pane maximised and restored", async () => {
        await page.locator(`[data-pane-id="${second}"] button[aria-label="Maximize pane"]`).click();
        await waitFor(async () => (await page.locator(".tn-grid [data-pane-id]").count()) === 1, { what: "one pane shown" });
        await page.locator(`[data-pane-id="${second}"] button[aria-label="Restore pane"]`).click();
        await waitFor(async () => (await page.locator(".tn-grid [data-pane-id]").count()) === 2, { what: "both panes" });
      }],
      ["the page reloaded with the history saved", async () => {
        // The saved history holds the queries: the new widget draws them.
        await waitFor(async () => ((await state(page)).terminalOutput[first] ?? []).join("").includes("recorder-ready"), { what: "the queries in the stored output" });
        await page.evaluate(() => window.__tandrelBeforeQuit?.());
        await page.reload();
        await waitLoaded(page);
        await page.keyboard.press("Control+1");
        await waitFor(async () => (await bufferText(page, first)).includes("recorder-ready"), { what: "the history drawn" });
      }],
    ];
    for (const [what, step] of showAgain) {
      await step();
      // A key typed afterwards follows anything the widget sent meanwhile, on the same way.
      const key = String.fromCharCode(65 + showAgain.findIndex(([w]) => w === what));
      await typeInto(page, first, key);
      await waitFor(() => recorded(record).endsWith(key), { what: `the key typed after ${what}` });
    }
    assert.equal(JSON.stringify(recorded(record).slice(live.length)), JSON.stringify("ABC"));
  });

  it("a pane's output while its view is hidden is all on its screen when shown again", async () => {
    const page = app.page;
    await waitForPrompt(page, second);
    await page.evaluate((id) => (window.__TANDREL_TERMINALS__.get(id).term.__keptMark = true), second);
    await typeInto(page, second, "sleep 1; clear; for i in $(seq 1 400); do echo hidden-line-$i; done; printf '\\033[1;1H\\033[2Kmoved-\\150ere'; read x");
    await page.keyboard.press("Enter");
    await page.evaluate(() => window.__TANDREL_STORE__.getState().setView("tasks"));
    await page.locator('.tn-frame[data-view="tasks"]').waitFor();
    assert.equal(await page.locator(`[data-pane-id="${second}"]`).count(), 0, "the pane's view is gone");
    // The stored copy comes a second behind the program: once it has the end, so has the widget
    // (the typed line spells the end's word otherwise, so its echo does not count).
    await waitFor(async () => ((await state(page)).terminalOutput[second] ?? []).join("").includes("moved-here"), { what: "the program's end" });
    await page.evaluate(() => window.__TANDREL_STORE__.getState().setView("workspace"));
    await page.locator(`[data-pane-id="${second}"] .xterm`).waitFor();
    const same = await page.evaluate((id) => window.__TANDREL_TERMINALS__.get(id).term.__keptMark === true, second);
    assert.ok(same, "the widget shown again is the one that was hidden");
    // What the program drew: the last lines that fit, the top row overwritten, the cursor's
    // row (the last) empty.
    const lines = (await screenText(page, second)).split("\n");
    const rows = lines.length;
    const drawn = ["moved-here", ...Array.from({ length: rows - 2 }, (_, i) => `hidden-line-${403 - rows + i}`), ""];
    assert.deepEqual(lines, drawn);
    await page.keyboard.press("Enter");
    await waitForPrompt(page, second);
  });

  it("the cursor blinks only while the window has the focus", async () => {
    const page = app.page;
    const blink = () => page.evaluate((id) => window.__TANDREL_TERMINALS__.get(id).term.options.cursorBlink, first);
    for (const [event, expected] of [["blur", false], ["focus", true], ["blur", false], ["focus", true]]) {
      await page.evaluate((e) => window.dispatchEvent(new Event(e)), event);
      assert.equal(await blink(), expected, `after ${event}`);
    }
  });
});

describe("built-in skills dropped on a pane", { skip }, () => {
  let app;
  let paneId;
  before(async () => {
    ({ app, paneId } = await startAtThePrompt());
    await showPanel(app.page, "Skills");
  });
  after(async () => app?.close());

  // [skill card, skill name, a file the user already has there (kept as it is) or none]
  const cases = [
    ["corvane-skill-research", "corvaneresearch", undefined],
    ["corvane-skill-commits", "corvanecommits", "# My own commit rules\n"],
  ];
  for (const [card, name, own] of cases) {
    it(`${name}: the file the prompt names is there${own ? ", and the user's own stays" : ""}`, async () => {
      const page = app.page;
      const relative = `.codex/skills/corvane/${name}/SKILL.md`;
      const file = join(app.project.path, relative);
      if (own) {
        mkdirSync(join(app.project.path, ".codex/skills/corvane", name), { recursive: true });
        writeFileSync(file, own);
      }
      await typeInto(page, paneId, ": ");
      await page.dragAndDrop(`[data-skill-id="${card}"]`, `[data-pane-id="${paneId}"]`);
      await waitFor(async () => (await screenText(page, paneId)).includes(`Use the ${name} skill for this task.`), { what: "the prompt in the pane" });
      assert.ok((await state(page)).promptHistory[0].prompt.includes(`Skill file: ${relative}`));
      await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
      await page.keyboard.press("Control+c");
      assert.ok(existsSync(file), `${file} exists`);
      const text = readFileSync(file, "utf8");
      if (own) assert.equal(text, own);
      else assert.match(text, /^# CorvaneResearch\n\nUse this skill when the task requires external research/);
      // Nothing else left beside it.
      assert.deepEqual(readdirSync(join(app.project.path, ".codex/skills/corvane", name)), ["SKILL.md"]);
      await waitForPrompt(page, paneId);
    });
  }
});

describe("Review's Run tests", { skip }, () => {
  let app;
  let busy;
  before(async () => {
    app = await startApp({
      seed: (dir) => {
        writeFileSync(join(dir, "package.json"), JSON.stringify({ name: "demo", scripts: { test: "echo tests-ran-$((40+2))" } }));
        return workspaceSnapshot(dir, 1);
      },
    });
    await waitLoaded(app.page);
    busy = (await state(app.page)).panes[0].id;
    await app.page.keyboard.press("Control+1");
    await waitForPrompt(app.page, busy);
  });
  after(async () => app?.close());

  it("never types into a pane whose shell runs a program, and says where the tests went", async () => {
    const page = app.page;
    // The only pane runs cat: a line typed there would go to cat, not to a shell.
    await typeInto(page, busy, "cat");
    await page.keyboard.press("Enter");
    await page.evaluate(() => window.__TANDREL_STORE__.getState().setView("review"));
    await page.getByRole("button", { name: "Run tests" }).click();
    const message = page.locator("[data-tests-message]");
    await message.waitFor();
    const text = await message.textContent();
    const panes = (await state(page)).panes;
    const ran = panes.find((p) => p.id !== busy);
    assert.ok(ran, "a shell pane was made for the tests");
    assert.match(text, new RegExp(`"${ran.title}"`));
    await page.evaluate(() => window.__TANDREL_STORE__.getState().setView("workspace"));
    await waitFor(async () => /^tests-ran-42$/m.test(await bufferText(page, ran.id)), { what: "the tests in their pane" });
    assert.ok(!(await bufferText(page, busy)).includes("npm test"), "nothing typed into cat's pane");
  });
});

describe("terminal history on restart", { skip }, () => {
  let app;
  let paneId;
  before(async () => {
    ({ app, paneId } = await startAtThePrompt());
  });
  after(async () => app?.close());

  it("the earlier output comes back as history, drawn only: the new shell reads nothing from it", async () => {
    let page = app.page;
    // Output with terminal queries in it, and a mode (mouse reports) the next shell must not inherit.
    const queries = QUERIES.map(([q]) => q).join("");
    writeFileSync(join(app.project.path, "queries.txt"), `earlier-output-${6 * 7}\r\n${queries}\x1b[?1000h`);
    await typeInto(page, paneId, "cat queries.txt");
    await page.keyboard.press("Enter");
    await waitFor(async () => ((await state(page)).terminalOutput[paneId] ?? []).join("").includes("earlier-output-42"), { what: "the stored output" });
    await page.evaluate(() => window.__tandrelBeforeQuit?.());
    await app.restartHost();
    page = app.page;
    await waitLoaded(page);
    await page.keyboard.press("Control+1");
    await waitFor(async () => (await bufferText(page, paneId)).includes("earlier-output-42"), { what: "the history" });
    await waitForPrompt(page, paneId);
    await typeInto(page, paneId, "echo typed-$((1+1))");
    await page.keyboard.press("Enter");
    await waitFor(async () => /^typed-2$/m.test(await screenText(page, paneId)), { what: "the typed line's output" });
    const after = (await bufferText(page, paneId)).split("earlier-output-42").at(-1);
    for (const junk of ["1;2c", "rgb:", "0;276;0c", "$y", "command not found"]) assert.ok(!after.includes(junk), `${junk} in ${after}`);
    const mouse = await page.evaluate((id) => window.__TANDREL_TERMINALS__.get(id).term.modes.mouseTrackingMode, paneId);
    assert.equal(mouse, "none", "the earlier program's mouse mode is not the new shell's");
  });
});
