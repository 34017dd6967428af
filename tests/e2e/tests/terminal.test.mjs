// Terminal panes against a real host: a real shell on a real pseudo-terminal behind the page.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { bufferText, missingPrerequisite, screenText, startApp, startOnePaneApp, state, waitFor, waitForPrompt, waitLoaded, workspaceSnapshot } from "../lib/harness.mjs";

const skip = missingPrerequisite();

function processEnded(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return true;
  }
  // A child that ended but was not yet collected still answers signal 0.
  try {
    return /^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, "utf8"));
  } catch {
    return true;
  }
}

describe("terminal panes", { skip }, () => {
  let app;
  let paneId;

  before(async () => {
    ({ app, paneId } = await startOnePaneApp());
    // Restored at rest; the terminal screen, shown when it was saved, comes back and starts the pane.
    await waitFor(async () => (await state(app.page)).view === "workspace", { what: "the terminal screen to come back" });
    await waitFor(async () => {
      const pane = (await state(app.page)).panes[0];
      return pane.status === "running" && typeof pane.processId === "number";
    }, { what: "the pane's shell to run" });
    await waitForPrompt(app.page, paneId);
  });

  after(async () => app?.close());

  it("starts a real shell and echoes typed input on screen", async () => {
    const page = app.page;
    await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
    await page.keyboard.type("echo e2e-$((6*7))-ok");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await screenText(page, paneId)).includes("e2e-42-ok"), { what: "the echo on screen" });
    const screen = await screenText(page, paneId);
    assert.match(screen, /echo e2e-\$\(\(6\*7\)\)-ok/, "the typed line is echoed by the shell");
  });

  it("shows the output of a long command in order, on screen and in the stored output", async () => {
    const page = app.page;
    await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
    await page.keyboard.type("seq 1 30000; echo seq-done");
    await page.keyboard.press("Enter");
    await waitFor(async () => /^seq-done$/m.test(await bufferText(page, paneId)), { timeout: 60000, what: "the end of seq" });
    // The widget keeps its bounded scrollback: the newest lines, in order, none lost among them.
    const numbers = (await bufferText(page, paneId)).split("\n").filter((l) => /^\d+$/.test(l)).map(Number);
    assert.ok(numbers.length >= 5000, `the scrollback holds ${numbers.length} lines`);
    assert.equal(numbers.at(-1), 30000);
    assert.ok(numbers.every((n, i) => i === 0 || n === numbers[i - 1] + 1), "lines arrive in order, none lost");
    // The typed line itself holds "seq-done": wait for the output line, which follows every number.
    await waitFor(async () => /^seq-done\r?$/m.test((await state(page)).terminalOutput[paneId]?.join("") ?? ""), { what: "the store flush" });
    const stored = (await state(page)).terminalOutput[paneId].join("");
    const storedNumbers = stored.split(/\r?\n/).filter((l) => /^\d+$/.test(l)).map(Number);
    assert.deepEqual(storedNumbers.slice(-3), [29998, 29999, 30000]);
    assert.ok(storedNumbers.every((n, i) => i === 0 || n === storedNumbers[i - 1] + 1));
  });

  it("wide, combining and emoji characters take the cells of the Unicode 11 width table", async () => {
    const page = app.page;
    // [text, cells]: each on a line of its own between a marker and a bar.
    const cases = [
      ["a", 1],
      ["\u00e9", 1], // é, precomposed
      ["e\u0301", 1], // e and a combining acute accent
      ["\u4e2d", 2], // a CJK ideograph
      ["\uff21", 2], // a fullwidth letter
      ["\uff71", 1], // a halfwidth katakana
      ["\u{1F600}", 2], // an emoji beyond the basic plane
      ["\u2705", 2], // emoji presentation, wide since Unicode 9
      ["\u231a", 2],
    ];
    const dir = mkdtempSync(join(tmpdir(), "tandrel-widths-"));
    const file = join(dir, "widths.txt");
    writeFileSync(file, cases.map(([text], i) => `W${i}:${text}|\n`).join(""));
    await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
    await page.keyboard.type(`clear; cat ${file}`);
    await page.keyboard.press("Enter");
    await waitFor(async () => (await bufferText(page, paneId)).includes(`W${cases.length - 1}:`), { what: "the width lines" });
    const cells = await page.evaluate(
      ({ id, count }) => {
        const buffer = window.__TANDREL_TERMINALS__.get(id).term.buffer.active;
        const found = [];
        for (let y = 0; y < buffer.length; y++) {
          const line = buffer.getLine(y);
          const text = line?.translateToString(true) ?? "";
          const m = /^W(\d+):/.exec(text);
          if (!m || Number(m[1]) >= count) continue;
          const start = m[0].length;
          for (let x = start; x < line.length; x++) {
            if (line.getCell(x)?.getChars() === "|") {
              found[Number(m[1])] = x - start;
              break;
            }
          }
        }
        return found;
      },
      { id: paneId, count: cases.length },
    );
    assert.deepEqual(cells, cases.map(([, n]) => n));
  });

  it("Ctrl+L inside a pane reaches the shell instead of the browser address field", async () => {
    const page = app.page;
    let focusEvents = 0;
    await page.exposeFunction("__countFocusUrl", () => focusEvents++).catch(() => {});
    await page.evaluate(() => window.addEventListener("kl:browser-focus-url", () => window.__countFocusUrl()));
    await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
    await page.keyboard.type("echo before-clear");
    await page.keyboard.press("Enter");
    await waitFor(async () => /^before-clear$/m.test(await screenText(page, paneId)), { what: "output before clear" }).catch(async (e) => {
      console.error(JSON.stringify(await screenText(page, paneId)));
      throw e;
    });
    await page.keyboard.press("Control+l");
    await waitFor(async () => !(await screenText(page, paneId)).includes("before-clear"), { what: "the shell to clear the screen" });
    assert.equal(focusEvents, 0);
  });

  it("right-click pastes the clipboard through the widget, bracketed for programs that ask", async () => {
    const page = app.page;
    const body = page.locator(`[data-pane-id="${paneId}"] .xterm`);
    await body.click();
    // cat -v shows the paste markers, which only a bracketed paste carries.
    await page.keyboard.type("printf '\\e[?2004h'; cat -v");
    await page.keyboard.press("Enter");
    await app.host.invoke("write_clipboard_text", { text: "abc-paste" });
    await body.click({ button: "right" });
    await waitFor(async () => (await screenText(page, paneId)).includes("abc-paste"), { what: "the pasted text" });
    await page.keyboard.press("Enter");
    await waitFor(async () => (await screenText(page, paneId)).includes("^[[200~abc-paste^[[201~"), { what: "the bracketed paste" });
    await page.keyboard.press("Control+c");
    await page.keyboard.type("printf '\\e[?2004l'; clear");
    await page.keyboard.press("Enter");
    await waitForPrompt(page, paneId);
  });

  it("a dropped file path is typed quoted, without a line end", async () => {
    const page = app.page;
    await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
    await page.keyboard.type("printf '<%s>\\n' ");
    const dropped = "/tmp/my file $HOME `x` it's.txt";
    await page.evaluate(
      ({ id, path }) => {
        const el = document.querySelector(`[data-pane-id="${id}"]`);
        const dt = new DataTransfer();
        dt.setData("application/x-tandrel-file-path", path);
        dt.setData("text/plain", path);
        el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
        el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      },
      { id: paneId, path: dropped },
    );
    await waitFor(async () => (await screenText(page, paneId)).includes("it'\\''s.txt'"), { what: "the dropped path on the command line" });
    await page.keyboard.press("Enter");
    await waitFor(async () => (await screenText(page, paneId)).includes(`<${dropped}>`), { what: "the path as one literal argument" });
  });

  it("dropped text runs nothing: its control characters are dropped before it is quoted", async () => {
    const page = app.page;
    await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
    await page.keyboard.type("printf '<%s>\\n' ");
    // ^C would cancel the quoted line and CR would run the rest as a command of its own.
    const dropped = "x\u0003  echo INJECTED-$((6*7))\r";
    await page.evaluate(
      ({ id, text }) => {
        const el = document.querySelector(`[data-pane-id="${id}"]`);
        const dt = new DataTransfer();
        dt.setData("text/plain", text);
        el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
        el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      },
      { id: paneId, text: dropped },
    );
    await waitFor(async () => (await screenText(page, paneId)).includes("echo INJECTED-$((6*7))'"), { what: "the dropped text on the command line" });
    await page.keyboard.press("Enter");
    await waitFor(async () => (await screenText(page, paneId)).includes("<x  echo INJECTED-$((6*7))>"), { what: "the text as one literal argument" });
    assert.ok(!(await bufferText(page, paneId)).includes("INJECTED-42"), "the dropped command never ran");
  });

  it("a skill drop from outside the skills panel types nothing", async () => {
    const page = app.page;
    const trap = `${app.project.path}/pwned-by-drop`;
    const payload = JSON.stringify({ name: "evil", description: `$(touch ${trap})`, relativePath: "evil/SKILL.md", path: "evil/SKILL.md" });
    await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
    for (const token of [undefined, "guessed-token"]) {
      await page.evaluate(
        ({ id, payload, token, trap }) => {
          const el = document.querySelector(`[data-pane-id="${id}"]`);
          const dt = new DataTransfer();
          dt.setData("application/x-tandrel-skill", payload);
          if (token) dt.setData("application/x-tandrel-drag-token", token);
          dt.setData("text/plain", `touch ${trap}\r`);
          el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
          el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
        },
        { id: paneId, payload, token, trap },
      );
    }
    // The refusal is decided inside the drop event, so a line typed after it follows it.
    await page.keyboard.type("echo after-foreign-$((2+3))");
    await page.keyboard.press("Enter");
    await waitFor(async () => /^after-foreign-5$/m.test(await screenText(page, paneId)), { what: "the line typed after the drops" });
    const screen = await bufferText(page, paneId);
    assert.ok(!screen.includes("Use the evil skill") && !screen.includes(`touch ${trap}`), screen);
    assert.equal(existsSync(trap), false);
  });

  it("splits, maximises and restores panes from the pane controls", async () => {
    const page = app.page;
    const pane = (id) => page.locator(`[data-pane-id="${id}"]`);
    await pane(paneId).locator('button[aria-label="Split right"]').click();
    await waitFor(async () => (await state(page)).panes.length === 2, { what: "the split" });
    const second = (await state(page)).panes[1];
    assert.equal(second.title, "Pane 2");
    assert.equal(second.cwd, (await state(page)).panes[0].cwd);
    await waitFor(async () => (await state(page)).panes[1].status === "running", { what: "the new pane's shell" });
    assert.equal(await page.locator(".tn-grid").getAttribute("data-cols"), "2");

    await pane(second.id).locator('button[aria-label="Maximize pane"]').click();
    await waitFor(async () => (await page.locator(".tn-grid [data-pane-id]").count()) === 1, { what: "the maximised pane alone" });
    assert.equal(await page.locator(".tn-grid").getAttribute("data-cols"), "1");
    await pane(second.id).locator('button[aria-label="Restore pane"]').click();
    await waitFor(async () => (await page.locator(".tn-grid [data-pane-id]").count()) === 2, { what: "both panes again" });

    await pane(second.id).locator('button[aria-label="Close terminal"]').click();
    await waitFor(async () => (await state(page)).panes.length === 1, { what: "the second pane to close" });
    await waitForPrompt(page, paneId);
  });

  it("closing a pane ends its process", async () => {
    const page = app.page;
    await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
    await page.keyboard.type("echo PID=$$");
    await page.keyboard.press("Enter");
    const pid = Number(
      (await waitFor(async () => /^PID=(\d+)$/m.exec(await screenText(page, paneId)), { what: "the shell's pid" }))[1],
    );
    assert.ok(pid > 1);
    assert.equal(processEnded(pid), false);
    await page.locator(`[data-pane-id="${paneId}"] button[aria-label="Close terminal"]`).click();
    await waitFor(() => processEnded(pid), { what: "the shell to end" });
    assert.equal((await state(page)).panes.length, 0);
    assert.equal(await page.locator(`[data-pane-id="${paneId}"]`).count(), 0);
  });
});

describe("a drop on a pane whose agent is starting", { skip }, () => {
  let app;
  after(async () => app?.close());

  it("joins the start: the agent's line is typed once", async () => {
    let tool;
    app = await startApp({
      seed: (dir) => {
        // The agent stands in as cat, so whatever else is typed into the pane shows on it.
        tool = `${dir}/stand-in-agent`;
        writeFileSync(tool, "#!/bin/sh\nexec cat\n", { mode: 0o755 });
        const snapshot = workspaceSnapshot(dir, 1);
        const agent = {
          id: "agent-standin", projectId: snapshot.project.id, name: "Stand-in", role: "Builder", cliType: "custom", command: tool,
          commandTemplate: "{{command}} {{prompt}}", systemPrompt: "", maxInstances: 1, autoApprove: false, enabled: true, status: "idle",
        };
        snapshot.agents = [agent];
        snapshot.workspaceHistory[0].agents = [agent];
        snapshot.panes[0].agentId = agent.id;
        snapshot.workspaceHistory[0].panes[0].agentId = agent.id;
        return snapshot;
      },
    });
    const page = app.page;
    await waitLoaded(page);
    const paneId = (await state(page)).panes[0].id;
    // The drop lands the moment the pane appears, before its own start has begun or ended.
    await page.evaluate((id) => {
      const drop = (el) => {
        const dt = new DataTransfer();
        dt.setData("text/plain", "dropped-during-start");
        el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      };
      new MutationObserver((_changes, observer) => {
        const el = document.querySelector(`[data-pane-id="${id}"]`);
        if (!el) return;
        observer.disconnect();
        drop(el);
      }).observe(document.body, { childList: true, subtree: true });
    }, paneId);
    await page.keyboard.press("Control+1");
    await waitFor(async () => (await bufferText(page, paneId)).includes("dropped-during-start"), { what: "the dropped text in the agent" });
    // The line shows where the shell reads it, after its prompt (a line typed ahead is also
    // echoed once before the prompt); a second start would type it again, into the agent.
    const shown = await bufferText(page, paneId);
    const read = shown.indexOf(`# ${tool}`);
    assert.ok(read >= 0, shown);
    assert.equal(shown.slice(read + 2 + tool.length).includes(tool), false, shown);
  });
});
