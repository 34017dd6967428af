// Front-end terminal benchmark: output through host, bridge and page into the terminal widget,
// against the same bytes written straight into a bare widget in the same page; the page's
// frame time while 8 panes stream; and the page's memory while `yes` runs in one pane.
//
// Run: node bench/web/run.mjs [--quick]   (needs build/tandrel-host, web/dist, chromium, and
// npm ci in tests/e2e for playwright-core)
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  missingPrerequisite,
  screenText,
  startApp,
  state,
  waitFor,
  waitForPrompt,
  waitLoaded,
  workspaceSnapshot,
} from "../../tests/e2e/lib/harness.mjs";

const quick = process.argv.includes("--quick");
const MIB = 1024 * 1024;
const THROUGHPUT_MIB = quick ? 8 : 50;
const STREAM_PANES = 8;
const STREAM_SECONDS = quick ? 4 : 10;
const YES_SECONDS = quick ? 12 : 60;

/** Deterministic printable lines: the page rebuilds the same text for the bare widget. */
function benchText(bytes) {
  const lines = [];
  let total = 0;
  for (let i = 0; total < bytes; i++) {
    const line = `${String(i).padStart(8, "0")} ${"abcdefghijklmnopqrstuvwxyz0123456789".repeat(3).slice(i % 36, (i % 36) + 90)}\n`;
    lines.push(line);
    total += line.length;
  }
  return lines.join("").slice(0, bytes);
}

async function typeLine(page, paneId, line) {
  await page.locator(`[data-pane-id="${paneId}"] .xterm`).click();
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

async function startPanes(app) {
  await waitLoaded(app.page);
  await app.page.keyboard.press("Control+1");
  await waitFor(async () => (await state(app.page)).panes.every((p) => p.status === "running"), { timeout: 60000, what: "shells" });
  const ids = (await state(app.page)).panes.map((p) => p.id);
  for (const id of ids) await waitForPrompt(app.page, id);
  return ids;
}

async function widgetIdle(page, paneId) {
  return page.evaluate((id) => window.__TANDREL_TERMINALS__.get(id).pending() === 0, paneId);
}

async function throughput() {
  const app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 1) });
  try {
    const [paneId] = await startPanes(app);
    const file = join(app.project.path, "bench.txt");
    writeFileSync(file, benchText(THROUGHPUT_MIB * MIB));
    const t0 = Date.now();
    await typeLine(app.page, paneId, `cat bench.txt; echo; echo bench-done-$((1+1))`);
    await waitFor(async () => (await screenText(app.page, paneId)).includes("bench-done-2") && (await widgetIdle(app.page, paneId)), {
      timeout: 600000,
      interval: 20,
      what: "the output to land in the widget",
    });
    const pipeline = (THROUGHPUT_MIB * MIB) / MIB / ((Date.now() - t0) / 1000);

    const bare = await app.page.evaluate(async ({ bytes, source }) => {
      // Same text, same widget options, no host or bridge.
      const text = new Function(`return (${source})`)()(bytes);
      const probe = [...window.__TANDREL_TERMINALS__.values()][0];
      const Terminal = probe.term.constructor;
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;left:0;top:0;width:900px;height:500px;";
      document.body.appendChild(host);
      // The pane's own scrollback; the text handed over in 64 Ki writes all at once, so the
      // widget never waits for the page.
      const scrollback = probe.term.options.scrollback;
      const term = new Terminal({ convertEol: true, scrollback, fontSize: 11, fontFamily: "JetBrains Mono, Cascadia Code, monospace" });
      term.open(host);
      const start = performance.now();
      let last;
      for (let i = 0; i < text.length; i += 65536) {
        last = new Promise((r) => term.write(text.slice(i, i + 65536), r));
      }
      await last;
      const seconds = (performance.now() - start) / 1000;
      term.dispose();
      host.remove();
      return bytes / (1024 * 1024) / seconds;
    }, { bytes: THROUGHPUT_MIB * MIB, source: benchText.toString() });
    return { pipeline, bare };
  } finally {
    await app.close();
  }
}

async function frameTimes() {
  const app = await startApp({ seed: (dir) => workspaceSnapshot(dir, STREAM_PANES) });
  try {
    const panes = await startPanes(app);
    writeFileSync(join(app.project.path, "stream.txt"), benchText(4 * MIB));
    // Through the host, not the keyboard: a page busy with output must not slow the start.
    for (const id of panes) await app.host.invoke("write_to_process", { paneId: id, input: "while :; do cat stream.txt; done\r" });
    const frames = await app.page.evaluate(async (seconds) => {
      const deltas = [];
      let last = performance.now();
      const end = last + seconds * 1000;
      await new Promise((resolve) => {
        const tick = (now) => {
          deltas.push(now - last);
          last = now;
          if (now < end) requestAnimationFrame(tick);
          else resolve();
        };
        requestAnimationFrame(tick);
      });
      deltas.sort((a, b) => a - b);
      const at = (q) => deltas[Math.min(deltas.length - 1, Math.floor(q * deltas.length))];
      return { count: deltas.length, median: at(0.5), p95: at(0.95), max: deltas[deltas.length - 1] };
    }, STREAM_SECONDS);
    for (const id of panes) await app.host.invoke("kill_process", { paneId: id }).catch(() => {});
    return frames;
  } finally {
    await app.close();
  }
}

async function yesMemory() {
  const app = await startApp({ seed: (dir) => workspaceSnapshot(dir, 1) });
  try {
    const [paneId] = await startPanes(app);
    const cdp = await app.page.context().newCDPSession(app.page);
    await cdp.send("Performance.enable");
    const sample = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      const heap = metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0;
      const pending = await app.page.evaluate((id) => window.__TANDREL_TERMINALS__.get(id).pending(), paneId);
      return { heapMiB: heap / MIB, pendingChars: pending, bridgeBacklogChars: app.page.bridgeBacklog() };
    };
    await app.host.invoke("write_to_process", { paneId, input: "yes\r" });
    const t0 = Date.now();
    const samples = {};
    for (const at of [10, YES_SECONDS]) {
      await new Promise((r) => setTimeout(r, Math.max(0, t0 + at * 1000 - Date.now())));
      samples[at] = await sample();
    }
    await app.host.invoke("kill_process", { paneId }).catch(() => {});
    return samples;
  } finally {
    await app.close();
  }
}

const missing = missingPrerequisite();
if (missing) {
  console.log(`web benchmark skipped: ${missing}`);
  process.exit(0);
}
if (process.argv.includes("--yes-only")) {
  for (const [at, s] of Object.entries(await yesMemory())) {
    console.log(`yes at ${at} s: page JS heap ${s.heapMiB.toFixed(1)} MiB, waiting in the pane's write queue ${s.pendingChars} chars, waiting in the bridge ${s.bridgeBacklogChars} chars`);
  }
  process.exit(0);
}
const tp = await throughput();
console.log(`throughput ${THROUGHPUT_MIB} MiB: host+bridge+page ${tp.pipeline.toFixed(1)} MB/s, bare widget ${tp.bare.toFixed(1)} MB/s`);
const ft = await frameTimes();
console.log(`frame time, ${STREAM_PANES} panes streaming ${STREAM_SECONDS} s: ${ft.count} frames, median ${ft.median.toFixed(1)} ms, p95 ${ft.p95.toFixed(1)} ms, max ${ft.max.toFixed(1)} ms`);
const ym = await yesMemory();
for (const [at, s] of Object.entries(ym)) {
  console.log(
    `yes at ${at} s: page JS heap ${s.heapMiB.toFixed(1)} MiB, waiting in the pane's write queue ${s.pendingChars} chars, waiting in the bridge ${s.bridgeBacklogChars} chars`,
  );
}
