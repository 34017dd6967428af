// The persistence loop against a small in-memory settings table standing in for the native
// commands (the browser tests run the same loop against the real host).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPersistence, type PersistenceBackend } from "./persistence";
import { saveStatusStore } from "./saveStatus";
import { buildSnapshot, STORED_VALUE } from "./snapshot";
import { createWorkspaceStore } from "./workspaceStore";
import type { Pane, Project, WorkspaceSession } from "./types";

interface Backend extends PersistenceBackend {
  rows: Map<string, unknown>;
  credentials: Map<string, Record<string, string>>;
  calls: { cmd: string; at: number; args?: unknown }[];
  /** How many upcoming calls of a command fail, and with what text. */
  failNext: Map<string, { count: number; message: string }>;
}

function backend(rows: Record<string, unknown> = {}): Backend {
  const b: Backend = {
    rows: new Map(Object.entries(rows)),
    credentials: new Map(),
    calls: [],
    failNext: new Map(),
    async getSettings() {
      record("get_settings");
      return Object.fromEntries(b.rows);
    },
    async updateSettings(key, value) {
      record("update_settings", { key });
      b.rows.set(key, JSON.parse(JSON.stringify(value)));
      return null;
    },
    async updateProviderAccountEnv(accountId, set, keep) {
      record("update_provider_account_env", { accountId, set, keep });
      const before = b.credentials.get(accountId) ?? {};
      const after: Record<string, string> = {};
      for (const name of keep) if (name in before) after[name] = before[name];
      Object.assign(after, set);
      b.credentials.set(accountId, after);
      return null;
    },
  };
  function record(cmd: string, args?: unknown) {
    b.calls.push({ cmd, at: Date.now(), args });
    const f = b.failNext.get(cmd);
    if (f && f.count > 0) {
      f.count -= 1;
      throw new Error(f.message);
    }
  }
  return b;
}

const saves = (b: Backend) => b.calls.filter((c) => c.cmd === "update_settings" && (c.args as { key: string }).key === "workspaceState");

function project(path: string): Project {
  const t = "2026-01-01T00:00:00.000Z";
  return { id: `p-${path}`, name: "unknown", path, framework: "", packageManager: "", createdAt: t, updatedAt: t, lastOpenedAt: t };
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe("load", () => {
  it.each([
    ["initialising for 2 s, then ready", 8, true],
    ["initialising for all 12 retries, ready for the last call", 12, true],
  ])("%s: restores the stored workspace", async (_n, failures, restored) => {
    const stored = { project: project("/w/a"), workspaceHistory: [], panes: [] };
    const b = backend({ workspaceState: stored });
    b.failNext.set("get_settings", { count: failures, message: "Database is still initializing" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(250 * failures + 10);
    expect(handle.isLoaded()).toBe(restored);
    expect(store.getState().project?.path).toBe("/w/a");
    expect(b.calls.filter((c) => c.cmd === "get_settings")).toHaveLength(failures + 1);
    handle.stop();
  });

  it("holds every save back while the load fails, then restores and saves once it succeeds", async () => {
    const stored = { project: project("/w/a"), workspaceHistory: [], missions: [{ id: "m1" }] };
    const b = backend({ workspaceState: stored });
    // The first load (12 retries and the last call) and two background loads of 13 calls each fail.
    b.failNext.set("get_settings", { count: 39, message: "Database is still initializing" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(5000);
    expect(handle.isLoaded()).toBe(false);
    // The user works meanwhile: nothing of it may overwrite the stored workspace.
    store.getState().openWorkspaceSession(project("/w/other"), { name: "other", path: "/w/other" });
    await vi.advanceTimersByTimeAsync(3000);
    expect(saves(b)).toHaveLength(0);
    expect(b.rows.get("workspaceState")).toEqual(stored);
    await vi.advanceTimersByTimeAsync(12000);
    expect(handle.isLoaded()).toBe(true);
    expect(store.getState().missions).toEqual([{ id: "m1" }]);
    store.getState().setView("tasks");
    await vi.advanceTimersByTimeAsync(400);
    expect(saves(b).length).toBeGreaterThan(0);
    // Saved once loaded: the stored missions, with the workspace the user opened meanwhile.
    const saved = b.rows.get("workspaceState") as { missions: unknown[]; project: { path: string } };
    expect(saved.missions).toEqual([{ id: "m1" }]);
    expect(saved.project.path).toBe("/w/other");
    handle.stop();
  });

  it("keeps an unreadable stored value aside before writing anything new", async () => {
    const broken = { project: null, workspaceHistory: "not a list", missions: [{ id: "precious" }] };
    const b = backend({ workspaceState: broken });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    expect(handle.isLoaded()).toBe(true);
    expect(b.rows.get("workspaceState.unreadable")).toEqual(broken);
    store.getState().setView("open");
    await vi.advanceTimersByTimeAsync(400);
    expect(saves(b)).toHaveLength(1);
    const order = b.calls.map((c) => (c.args as { key?: string } | undefined)?.key).filter(Boolean);
    expect(order).toEqual(["workspaceState.unreadable", "workspaceState"]);
    handle.stop();
  });

  /** A stored workspace of some megabytes: a long history of sessions with their agents'
   *  panes and prompts, many tasks and missions, long prompt histories. */
  function largeStoredWorkspace() {
    const source = createWorkspaceStore();
    const t = "2026-01-01T00:00:00.000Z";
    const prompt = "q".repeat(300);
    const workspaceHistory: WorkspaceSession[] = Array.from({ length: 1200 }, (_, i) => {
      const p = { ...project(`/w/p${i}`), name: `project ${i}` };
      const panes: Pane[] = Array.from({ length: 12 }, (_, j) => ({
        id: `pane-${i}-${j}`, workspaceId: "main", tabId: "main-build", title: `Shell ${j}`, cwd: p.path, shell: "/bin/sh",
        status: "idle", ...(j < 4 ? { agentId: `agent-${i}-${j}`, sessionId: `session-${i}-${j}` } : {}),
      }));
      const promptHistory = Array.from({ length: 20 }, (_, j) => ({ id: `pr-${i}-${j}`, projectId: p.id, source: "composer", prompt, createdAt: t }));
      return { project: p, summary: { name: p.name, path: p.path }, layoutCount: 12, panes, promptHistory } as WorkspaceSession;
    });
    const tasks = Array.from({ length: 6000 }, (_, i) => ({ id: `task-${i}`, missionId: `m-${i % 300}`, title: `task ${i}`, description: prompt, status: "Backlog" }));
    const missions = Array.from({ length: 300 }, (_, i) => ({ id: `m-${i}`, goal: prompt, status: "active" }));
    source.setState({
      view: "tasks", project: workspaceHistory[0].project, projectSummary: workspaceHistory[0].summary, workspaceHistory,
      panes: workspaceHistory[0].panes, promptHistory: workspaceHistory[0].promptHistory,
      tasks: tasks as never, missions: missions as never,
    });
    return JSON.parse(JSON.stringify(buildSnapshot(source.getState())));
  }

  it.each([
    ["a readable one comes back exactly as it was saved", (v: Record<string, unknown>) => v, true],
    [
      "an unreadable one (one session's panes are not a list) goes aside whole",
      (v: Record<string, unknown>) => {
        const history = v.workspaceHistory as Record<string, unknown>[];
        history[700] = { ...history[700], panes: "not a list" };
        return v;
      },
      false,
    ],
  ])("a large stored workspace: %s", async (_n, shape, readable) => {
    const stored = shape(largeStoredWorkspace());
    expect(JSON.stringify(stored).length).toBeGreaterThan(8_000_000);
    const b = backend({ workspaceState: stored });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    expect(handle.isLoaded()).toBe(true);
    if (readable) {
      // The restore shows the welcome screen first; the saved screen is handed back beside it.
      expect(store.getState().view).toBe("welcome");
      expect({ ...buildSnapshot(store.getState()), view: handle.savedView() }).toEqual(stored);
      expect(b.rows.has("workspaceState.unreadable")).toBe(false);
    } else {
      expect(store.getState().workspaceHistory).toEqual([]);
      expect(b.rows.get("workspaceState.unreadable")).toEqual(stored);
      expect(saveStatusStore.getState().unreadableCopy).toBe(true);
      saveStatusStore.setState({ unreadableCopy: false });
    }
    handle.stop();
  });

  it("tells of the kept copy in every run until the user dismisses it, which removes the copy", async () => {
    const broken = { project: null, workspaceHistory: "not a list" };
    const b = backend({ workspaceState: broken });
    saveStatusStore.setState({ unreadableCopy: false });
    for (const run of ["the run that found it", "a later run"]) {
      const store = createWorkspaceStore();
      const handle = startPersistence(store, b, () => {});
      await vi.advanceTimersByTimeAsync(10);
      // The first save after the load writes a readable workspace over the broken one.
      store.getState().setView(run === "a later run" ? "workspace" : "open");
      await vi.advanceTimersByTimeAsync(400);
      expect(saveStatusStore.getState().unreadableCopy, run).toBe(true);
      expect(b.rows.get("workspaceState.unreadable"), run).toEqual(broken);
      handle.stop();
      saveStatusStore.setState({ unreadableCopy: false });
    }
    const handle = startPersistence(createWorkspaceStore(), b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    await saveStatusStore.getState().dismissUnreadable();
    expect(saveStatusStore.getState().unreadableCopy).toBe(false);
    expect(b.rows.get("workspaceState.unreadable")).toBeNull();
    handle.stop();
    const next = startPersistence(createWorkspaceStore(), b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    expect(saveStatusStore.getState().unreadableCopy).toBe(false);
    next.stop();
  });

  it("does not enable saving until the unreadable value is safely kept aside", async () => {
    const b = backend({ workspaceState: { project: 5, workspaceHistory: 7 } });
    b.failNext.set("update_settings", { count: 2, message: "disk full" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(100);
    expect(handle.isLoaded()).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(handle.isLoaded()).toBe(true);
    expect(b.rows.get("workspaceState.unreadable")).toEqual({ project: 5, workspaceHistory: 7 });
    handle.stop();
  });

  it("what the user did while a slow load ran is kept over the saved workspace", async () => {
    const stored = { view: "workspace", project: project("/w/a"), workspaceHistory: [], layoutCount: 2, settings: { appScale: 120, terminalFontSize: 15 } };
    const b = backend({ workspaceState: stored });
    b.failNext.set("get_settings", { count: 4, message: "Database is still initializing" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    store.getState().setView("open");
    store.getState().updateSettings({ terminalFontSize: 18 });
    await vi.advanceTimersByTimeAsync(1500);
    expect(handle.isLoaded()).toBe(true);
    const s = store.getState();
    expect(s.view).toBe("open");
    expect(s.project?.path).toBe("/w/a");
    expect(s.layoutCount).toBe(2);
    expect(s.settings).toMatchObject({ appScale: 120, terminalFontSize: 18 });
    handle.stop();
  });

  it("changes made before the load ended are not saved", async () => {
    const b = backend();
    b.failNext.set("get_settings", { count: 2, message: "Database is still initializing" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    store.getState().setView("open");
    await vi.advanceTimersByTimeAsync(3000);
    expect(handle.isLoaded()).toBe(true);
    expect(saves(b)).toHaveLength(0);
    handle.stop();
  });
});

describe("save timing", () => {
  async function loadedStore(b: Backend) {
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(handle.isLoaded()).toBe(true);
    return { store, handle };
  }

  it("ten changes within 1.5 s: one save 350 ms after the last", async () => {
    const b = backend();
    const { store, handle } = await loadedStore(b);
    const start = Date.now();
    for (let i = 0; i < 10; i++) {
      store.getState().setLayoutCount(i + 1);
      await vi.advanceTimersByTimeAsync(150);
    }
    const last = start + 9 * 150;
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves(b).map((c) => c.at)).toEqual([last + 350]);
    expect((b.rows.get("workspaceState") as { layoutCount: number }).layoutCount).toBe(10);
    handle.stop();
  });

  it("changes every 100 ms: a save every 2 s", async () => {
    const b = backend();
    const { store, handle } = await loadedStore(b);
    const start = Date.now();
    for (let i = 0; i < 61; i++) {
      store.getState().setLayoutCount(i);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(saves(b).map((c) => c.at - start)).toEqual([2000, 4000, 6000]);
    handle.stop();
  });

  it("a change of a field outside the snapshot schedules nothing", async () => {
    const b = backend();
    const { store, handle } = await loadedStore(b);
    store.getState().appendTerminalOutput("p", "x");
    store.getState().setGit({ branch: "main" });
    await vi.advanceTimersByTimeAsync(3000);
    expect(saves(b)).toHaveLength(0);
    handle.stop();
  });

  it("saving now (page hidden, window closing) does not wait for the timers", async () => {
    const b = backend();
    const { store, handle } = await loadedStore(b);
    store.getState().setView("open");
    await vi.advanceTimersByTimeAsync(100);
    handle.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(saves(b).map((c) => c.at)).toEqual([Date.now()]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(saves(b)).toHaveLength(1);
    handle.stop();
  });

  it("retries at 150 and 300 ms, warns, keeps the change and saves it once the database frees up", async () => {
    const b = backend();
    const warnings: unknown[] = [];
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, (m, e) => warnings.push([m, (e as Error).message]));
    await vi.advanceTimersByTimeAsync(0);
    b.failNext.set("update_settings", { count: 3, message: "database is locked" });
    store.getState().updateSettings({ appScale: 125 });
    await vi.advanceTimersByTimeAsync(350 + 150 + 300 + 10);
    const times = saves(b).map((c) => c.at - saves(b)[0].at);
    expect(times).toEqual([0, 150, 450]);
    expect(warnings).toEqual([["Failed to save workspace state", "database is locked"]]);
    expect(saveStatusStore.getState().workspaceError).toBe("database is locked");
    expect(b.rows.get("workspaceState")).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1000);
    expect((b.rows.get("workspaceState") as { settings: { appScale: number } }).settings.appScale).toBe(125);
    expect(saveStatusStore.getState().workspaceError).toBeNull();
    handle.stop();
  });

  it("a flush tells how the save of the change it was asked after went", async () => {
    const b = backend();
    const { store, handle } = await loadedStore(b);
    b.failNext.set("update_settings", { count: 3, message: "database is locked" });
    store.getState().updateSettings({ appScale: 90 });
    const failed = handle.flush();
    await vi.advanceTimersByTimeAsync(500);
    expect(await failed).toEqual({ error: "database is locked", credentialErrors: {} });
    const saved = handle.flush();
    await vi.advanceTimersByTimeAsync(0);
    expect(await saved).toEqual({ credentialErrors: {} });
    expect((b.rows.get("workspaceState") as { settings: { appScale: number } }).settings.appScale).toBe(90);
    handle.stop();
  });

  it("settling waits for the follow-up save, not only the one in flight", async () => {
    const b = backend();
    let release!: () => void;
    const slow = b.updateSettings;
    let first = true;
    b.updateSettings = async (key, value) => {
      if (first) {
        first = false;
        await new Promise<void>((r) => (release = r));
      }
      return slow(key, value);
    };
    const { store, handle } = await loadedStore(b);
    store.getState().setLayoutCount(1);
    handle.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    store.getState().setLayoutCount(2);
    let settled = false;
    const done = handle.settle().then(() => (settled = true));
    release();
    await done;
    expect(settled).toBe(true);
    expect((b.rows.get("workspaceState") as { layoutCount: number }).layoutCount).toBe(2);
    handle.stop();
  });

  it("one save in flight; changes meanwhile fold into one follow-up with the newest snapshot", async () => {
    const b = backend();
    let release!: () => void;
    const slow = b.updateSettings;
    let first = true;
    b.updateSettings = async (key, value) => {
      if (first) {
        first = false;
        await new Promise<void>((r) => (release = r));
      }
      return slow(key, value);
    };
    const { store, handle } = await loadedStore(b);
    store.getState().setLayoutCount(1);
    handle.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    store.getState().setLayoutCount(2);
    handle.saveNow();
    store.getState().setLayoutCount(3);
    handle.saveNow();
    release();
    await vi.advanceTimersByTimeAsync(10);
    const written = saves(b);
    expect(written).toHaveLength(2);
    expect((b.rows.get("workspaceState") as { layoutCount: number }).layoutCount).toBe(3);
    handle.stop();
  });
});

describe("provider-account credentials", () => {
  const accountOf = (store: ReturnType<typeof createWorkspaceStore>, id: string) =>
    store.getState().settings.providerAccounts.find((a) => a.id === id)!;

  it("values go to the credential store, never into the snapshot, and come back only as stored marks", async () => {
    const b = backend();
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(0);
    store.getState().updateProviderAccount("codex-primary", { env: { OPENAI_API_KEY: "sk-one" } });
    await vi.advanceTimersByTimeAsync(400);
    handle.stop();
    expect(JSON.stringify([...b.rows])).not.toContain("sk-one");
    expect(b.credentials.get("codex-primary")).toEqual({ OPENAI_API_KEY: "sk-one" });

    const again = createWorkspaceStore();
    const h2 = startPersistence(again, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    expect(accountOf(again, "codex-primary").env).toEqual({ OPENAI_API_KEY: STORED_VALUE });
    expect(b.calls.map((c) => c.cmd)).not.toContain("read_provider_account_env");
    // A typed value replaces its stored one; the others stay stored without the page holding them.
    again.getState().updateProviderAccount("codex-primary", { env: { OPENAI_API_KEY: STORED_VALUE, CODEX_HOME: "/h" } });
    await vi.advanceTimersByTimeAsync(400);
    expect(b.credentials.get("codex-primary")).toEqual({ OPENAI_API_KEY: "sk-one", CODEX_HOME: "/h" });
    again.getState().updateProviderAccount("codex-primary", { env: { OPENAI_API_KEY: "sk-two" } });
    await vi.advanceTimersByTimeAsync(400);
    expect(b.credentials.get("codex-primary")).toEqual({ OPENAI_API_KEY: "sk-two" });
    h2.stop();
  });

  it("a stored snapshot that still holds values is read, and the values move out at once", async () => {
    const legacy = {
      project: null,
      workspaceHistory: [],
      settings: { providerAccounts: [{ id: "c2", provider: "claude", label: "C", env: { ANTHROPIC_API_KEY: "sk-old", OTHER: "" }, usageUsed: 0, usageLimit: 0, enabled: true }] },
    };
    const b = backend({ workspaceState: legacy });
    b.credentials.set("c2", { OTHER: "kept" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(2500);
    expect(accountOf(store, "c2").env).toEqual({ ANTHROPIC_API_KEY: "sk-old", OTHER: STORED_VALUE });
    expect(b.credentials.get("c2")).toEqual({ ANTHROPIC_API_KEY: "sk-old", OTHER: "kept" });
    expect(JSON.stringify(b.rows.get("workspaceState"))).not.toContain("sk-old");
    handle.stop();
  });

  it("values an older snapshot held stay in it while the credential store refuses them", async () => {
    const legacy = {
      project: null,
      settings: { providerAccounts: [{ id: "c2", provider: "claude", label: "C", env: { ANTHROPIC_API_KEY: "sk-old" }, usageUsed: 0, usageLimit: 0, enabled: true }] },
    };
    const b = backend({ workspaceState: legacy });
    b.failNext.set("update_provider_account_env", { count: 100, message: "The credential store refused the value" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    store.getState().updateSettings({ appScale: 130 });
    await vi.advanceTimersByTimeAsync(3000);
    const saved = b.rows.get("workspaceState") as { settings: { appScale: number; providerAccounts: { env: object }[] } };
    expect(saved.settings.appScale).toBe(130);
    expect(saved.settings.providerAccounts[0].env).toEqual({ ANTHROPIC_API_KEY: "sk-old" });
    b.failNext.clear();
    // Saved by hand, the refused values go once more.
    store.getState().updateSettings({ appScale: 135 });
    const retried = handle.flush();
    await vi.advanceTimersByTimeAsync(400);
    expect(await retried).toEqual({ credentialErrors: {} });
    expect(b.credentials.get("c2")).toEqual({ ANTHROPIC_API_KEY: "sk-old" });
    expect(JSON.stringify(b.rows.get("workspaceState"))).not.toContain("sk-old");
    handle.stop();
  });

  it("a refused value is reported for its account, and everything else is still saved", async () => {
    const b = backend({
      workspaceState: { project: null, settings: { providerAccounts: [{ id: "a1", provider: "codex", label: "A", env: { KEY: "" }, usageUsed: 0, usageLimit: 0, enabled: true }] } },
    });
    b.credentials.set("a1", { KEY: "kept" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    b.failNext.set("update_provider_account_env", { count: 10, message: "The credential store refused the value" });
    store.getState().updateProviderAccount("a1", { env: { KEY: STORED_VALUE, NEW: "typed" } });
    store.getState().updateSettings({ appScale: 110 });
    const outcome = handle.flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(await outcome).toEqual({ credentialErrors: { a1: "The credential store refused the value" } });
    expect(saveStatusStore.getState().credentialErrors).toEqual({ a1: "The credential store refused the value" });
    const saved = b.rows.get("workspaceState") as { settings: { appScale: number; providerAccounts: { env: object }[] } };
    expect(saved.settings.appScale).toBe(110);
    // The refused name is not saved as if it were stored; the stored one stays named.
    expect(saved.settings.providerAccounts[0].env).toEqual({ KEY: "" });
    expect(b.credentials.get("a1")).toEqual({ KEY: "kept" });

    b.failNext.clear();
    store.getState().updateSettings({ appScale: 115 });
    expect(await Promise.all([handle.flush(), vi.advanceTimersByTimeAsync(10)]).then(([o]) => o)).toEqual({ credentialErrors: {} });
    expect(b.credentials.get("a1")).toEqual({ KEY: "kept", NEW: "typed" });
    handle.stop();
  });

  it.each([
    ["typing a value", (store: ReturnType<typeof createWorkspaceStore>) => store.getState().updateProviderAccount("a1", { env: { KEY: STORED_VALUE, NEW: "typed" } })],
    ["removing the account", (store: ReturnType<typeof createWorkspaceStore>) => store.getState().updateSettings({ providerAccounts: [] })],
  ])("%s that the credential store refuses is not sent again by later saves, until the user edits or saves by hand", async (_n, change) => {
    const b = backend({
      workspaceState: { project: null, settings: { providerAccounts: [{ id: "a1", provider: "codex", label: "A", env: { KEY: "" }, usageUsed: 0, usageLimit: 0, enabled: true }] } },
    });
    b.credentials.set("a1", { KEY: "kept" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    b.failNext.set("update_provider_account_env", { count: 100, message: "The keyring did not save it: Object does not exist" });
    const sent = () => b.calls.filter((c) => c.cmd === "update_provider_account_env").length;
    change(store);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent()).toBe(1);
    expect(saveStatusStore.getState().credentialErrors).toEqual({ a1: "The keyring did not save it: Object does not exist" });
    // Autosaves of other changes, a failing workspace write and its retries: none sends it again.
    for (const scale of [105, 110, 115]) {
      store.getState().updateSettings({ appScale: scale });
      await vi.advanceTimersByTimeAsync(1000);
    }
    b.failNext.set("update_settings", { count: 3, message: "database is locked" });
    store.getState().updateSettings({ appScale: 120 });
    await vi.advanceTimersByTimeAsync(8000);
    expect(sent()).toBe(1);
    // The refusal stays told while it is held back.
    expect(saveStatusStore.getState().credentialErrors).toEqual({ a1: "The keyring did not save it: Object does not exist" });
    // A save by hand tries once more.
    const retried = handle.flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect((await retried).credentialErrors).toEqual({ a1: "The keyring did not save it: Object does not exist" });
    expect(sent()).toBe(2);
    handle.stop();
  });

  it("an edit after a refusal is sent", async () => {
    const b = backend({
      workspaceState: { project: null, settings: { providerAccounts: [{ id: "a1", provider: "codex", label: "A", env: {}, usageUsed: 0, usageLimit: 0, enabled: true }] } },
    });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    b.failNext.set("update_provider_account_env", { count: 1, message: "refused" });
    store.getState().updateProviderAccount("a1", { env: { KEY: "first" } });
    await vi.advanceTimersByTimeAsync(1000);
    store.getState().updateProviderAccount("a1", { env: { KEY: "second" } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(b.credentials.get("a1")).toEqual({ KEY: "second" });
    expect(saveStatusStore.getState().credentialErrors).toEqual({});
    handle.stop();
  });

  it("names alone never write over stored values, and a cleared value leaves the store", async () => {
    const b = backend({
      workspaceState: { project: null, settings: { providerAccounts: [{ id: "a1", provider: "codex", label: "A", env: { KEY: "", OTHER: "" }, usageUsed: 0, usageLimit: 0, enabled: true }] } },
    });
    b.credentials.set("a1", { KEY: "v", OTHER: "w" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    store.getState().setView("open");
    await vi.advanceTimersByTimeAsync(400);
    expect(saves(b)).toHaveLength(1);
    expect(b.calls.filter((c) => c.cmd === "update_provider_account_env")).toEqual([]);
    store.getState().updateProviderAccount("a1", { env: { KEY: "", OTHER: STORED_VALUE } });
    await vi.advanceTimersByTimeAsync(400);
    expect(b.credentials.get("a1")).toEqual({ OTHER: "w" });
    handle.stop();
  });

  it("removing an account removes its stored values", async () => {
    const b = backend({
      workspaceState: { project: null, settings: { providerAccounts: [{ id: "codex-primary", provider: "codex", label: "A", env: { K: "" }, usageUsed: 0, usageLimit: 0, enabled: true }] } },
    });
    b.credentials.set("codex-primary", { K: "v" });
    const store = createWorkspaceStore();
    const handle = startPersistence(store, b, () => {});
    await vi.advanceTimersByTimeAsync(10);
    store.getState().removeProviderAccount("codex-primary");
    await vi.advanceTimersByTimeAsync(400);
    expect(b.credentials.get("codex-primary")).toEqual({});
    handle.stop();
  });
});
