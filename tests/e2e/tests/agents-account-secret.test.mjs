// A provider account's secret reaches the agent's tool and nothing else: not the page's
// terminal text, not the stored output, not the database file, not the shell's history.
// The host needs a Secret Service, so this file runs itself again inside a private D-Bus
// session with an unlocked keyring (output kept in a file: the session's daemons may linger).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { writeStandIns } from "../agents/stand-ins.mjs";
import { bufferText, Host, launchBrowser, missingPrerequisite, openApp, repoRoot, serveDist, state, tempDir, waitFor, waitLoaded } from "../lib/harness.mjs";

const skip = missingPrerequisite();
const inside = process.env.TANDREL_E2E_IN_KEYRING === "1";
const SECRET = `sk-e2e-${randomUUID()}`;

function withoutTestContext(env) {
  const copy = { ...env };
  delete copy.NODE_TEST_CONTEXT;
  return copy;
}

describe("provider account secret", { skip }, () => {
  if (!inside) {
    it("holds inside a private keyring", () => {
      const log = tempDir("tandrel-keyring-log-");
      try {
        const file = join(log.path, "inner.log");
        const run = spawnSync(
          "sh",
          ["-c", `exec '${join(repoRoot, "tests/support/with-keyring.sh")}' '${process.execPath}' '${fileURLToPath(import.meta.url)}' </dev/null >'${file}' 2>&1`],
          // Without the outer runner's context variable the inner file runs its own tests.
          { env: { ...withoutTestContext(process.env), TANDREL_E2E_IN_KEYRING: "1" }, timeout: 200000 },
        );
        const text = existsSync(file) ? readFileSync(file, "utf8") : "";
        assert.equal(run.status, 0, text);
        assert.match(text, /^# pass 2$/m, text);
        assert.match(text, /^# fail 0$/m, text);
      } finally {
        log.remove();
      }
    });
    return;
  }

  let work, host, server, browser, page, project, history, data;

  before(async () => {
    work = tempDir("tandrel-secret-e2e-");
    data = join(work.path, "data");
    project = join(work.path, "project");
    const bin = join(work.path, "bin");
    const home = join(work.path, "home");
    history = join(home, ".bash_history");
    for (const d of [project, home, join(work.path, "out")]) mkdirSync(d, { recursive: true });
    writeStandIns(bin);
    host = new Host(data, {
      PATH: `${bin}:${process.env.PATH}`,
      HOME: home,
      HISTFILE: history,
      STANDIN_OUT: join(work.path, "out"),
      TANDREL_TEST_SECRET_VAR: "OPENAI_API_KEY",
    });
    await host.invokeWhenReady("store_provider_account_env", { accountId: "codex-primary", env: { OPENAI_API_KEY: SECRET } });
    const t = new Date().toISOString();
    const projectRecord = { id: randomUUID(), name: "secret", path: project, framework: "unknown", packageManager: "unknown", createdAt: t, updatedAt: t, lastOpenedAt: t };
    const agent = {
      id: randomUUID(), projectId: projectRecord.id, name: "Codex 1", role: "Builder", cliType: "codex", command: "codex",
      commandTemplate: "", systemPrompt: "", maxInstances: 1, autoApprove: false, enabled: true, status: "idle", accountId: "codex-primary",
    };
    const pane = { id: randomUUID(), workspaceId: "main", tabId: "main-build", title: "Codex 1", cwd: project, shell: "", status: "idle", agentId: agent.id };
    const summary = { name: "secret", path: project };
    const accounts = [
      { id: "codex-primary", provider: "codex", label: "Codex Primary", env: { OPENAI_API_KEY: "" }, usageUsed: 0, usageLimit: 0, enabled: true },
    ];
    await host.invokeWhenReady("update_settings", {
      key: "workspaceState",
      value: {
        view: "workspace", project: projectRecord, projectSummary: summary,
        workspaceHistory: [{ project: projectRecord, summary, layoutCount: 1, agents: [agent], panes: [pane] }],
        layoutCount: 1, terminalLayout: "auto", rightDockTab: "commander", promptHistory: [], previewUrl: "", previewDraftUrl: "http://localhost:5173",
        missions: [], tasks: [], agents: [agent], panes: [pane], settings: { providerAccounts: accounts },
      },
    });
    server = await serveDist();
    browser = await launchBrowser();
    page = await openApp(browser.context, host, server.url);
    await waitLoaded(page);
  });

  after(async () => {
    await page?.close().catch(() => {});
    await host?.close();
    await browser?.close();
    await server?.close();
    work?.remove();
  });

  it("starts the tool with the value through the launcher and shows only paths", async () => {
    await page.keyboard.press("Control+1");
    const paneId = (await state(page)).panes[0].id;
    const text = await waitFor(async () => {
      const t = (await bufferText(page, paneId)).replace(/\n/g, "");
      return t.includes(`account variable length=${SECRET.length}`) && t.includes("session id:") ? t : false;
    }, { timeout: 60000, what: "the stand-in to report the account variable" });
    assert.match(text, /tandrel-env-launcher/);
    assert.ok(!text.includes(SECRET), "the page's terminal shows no value");

    const out = join(work.path, "out");
    const seen = readdirSync(out).filter((f) => f.startsWith("codex-"));
    assert.equal(seen.length, 1);
    assert.equal(readFileSync(join(out, seen[0]), "utf8"), SECRET);

    await waitFor(async () => ((await state(page)).terminalOutput[paneId] ?? []).join("").includes("session id:"), { what: "the stored output" });
    assert.ok(!(await state(page)).terminalOutput[paneId].join("").includes(SECRET), "the stored output holds no value");
    // The launch file is gone once the tool runs.
    const runtime = process.env.XDG_RUNTIME_DIR;
    // (The running instance keeps its own, empty, launch folder and its lock there.)
    if (runtime && existsSync(join(runtime, "tandrel"))) {
      const launchFiles = readdirSync(join(runtime, "tandrel"), { recursive: true }).filter((f) => String(f).endsWith(".env"));
      assert.deepEqual(launchFiles, []);
    }
  });

  it("keeps the value out of the database file and the shell history", async () => {
    // Let the persistence loop save, then end the pane so that bash writes its history.
    await waitFor(async () => (await host.invoke("get_settings")).workspaceState?.agents?.[0]?.sessionId, { what: "a save with the captured session" });
    const paneId = (await state(page)).panes[0].id;
    await host.invoke("kill_process", { paneId });
    await waitFor(() => existsSync(history), { what: "bash to write its history" });
    const lines = readFileSync(history, "utf8");
    assert.match(lines, /tandrel-env-launcher/);
    assert.ok(!lines.includes(SECRET), "the history holds no value");
    for (const name of readdirSync(join(data, "dev.tandrel.app"))) {
      const bytes = readFileSync(join(data, "dev.tandrel.app", name));
      assert.ok(!bytes.includes(Buffer.from(SECRET)), `${name} holds no value`);
    }
  });
});
