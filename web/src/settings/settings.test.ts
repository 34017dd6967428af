import { describe, expect, it } from "vitest";
import { defaultSettings } from "../store/settings";
import { workspaceStore } from "../store/workspaceStore";
import { createCloudSyncStore, keyState, statusError } from "./cloudSync";
import {
  accountIdText, isDirty, micTestMessage, newAccountLabel, numberOfText, parseEnvText, envToText, stepFontSize, stepScale, stepSpeed, toggleInList, withoutRepeats,
} from "./logic";
import { saveSettings } from "./SettingsPage";
import { busyActions, isBusy, runOnce } from "../lib/busy";
import { shellChoices } from "./sections";
import { STORED_VALUE } from "../store/snapshot";

describe("number controls", () => {
  it.each([
    [9, -1, 9], [10, -1, 9], [11, 1, 12], [40, 1, 41],
  ] as const)("font %d step %d gives %d", (from, step, to) => expect(stepFontSize(from, step)).toBe(to));
  it.each([
    [100, 1, 105], [150, 1, 150], [75, -1, 75], [80, -1, 75], [148, 1, 150],
  ] as const)("scale %d step %d gives %d", (from, step, to) => expect(stepScale(from, step)).toBe(to));
  it.each([
    [1, -1, 0.9], [0.5, -1, 0.5], [2, 1, 2], [0.6, -1, 0.5], [1.2, 1, 1.3], [1.9, 1, 2],
  ] as const)("speed %d step %d gives %d", (from, step, to) => expect(stepSpeed(from, step)).toBe(to));
  it.each([
    ["", 5, 0], ["  ", 5, 0], ["7", 5, 7], ["x", 5, 5],
  ] as const)("typed %j gives %d", (text, prev, n) => expect(numberOfText(text, prev)).toBe(n));
});

describe("lists and dirtiness", () => {
  it("toggles ids at the end and drops repeats", () => {
    expect(toggleInList(["codex", "claude"], "codex")).toEqual(["claude"]);
    expect(toggleInList(["claude"], "codex")).toEqual(["claude", "codex"]);
    expect(withoutRepeats(["a", "b", "a"])).toEqual(["a", "b"]);
  });
  it("is dirty only when a value differs", () => {
    const s = defaultSettings();
    expect(isDirty({ ...s }, s)).toBe(false);
    expect(isDirty({ ...s, notificationTypes: { ...s.notificationTypes, informational: true } }, s)).toBe(true);
  });
});

describe("provider account environment text", () => {
  it.each([
    ["# comment\n=x\nA=1\nA = 2", { A: "2" }],
    ["KEY=a=b\r\nOTHER=\n  SPACED  =  v  ", { KEY: "a=b", OTHER: "", SPACED: "v" }],
    ["PARTIAL", {}],
    ["", {}],
  ])("%j gives %j", (text, env) => expect(parseEnvText(text)).toEqual(env));
  it("shows names with masked values, and a masked line keeps the value it stands for", () => {
    const text = envToText({ A: "typed-secret", B: STORED_VALUE, C: "" });
    expect(text).toBe(`A=${STORED_VALUE}\nB=${STORED_VALUE}\nC=`);
    expect(text).not.toContain("typed-secret");
    const previous = { A: "typed-secret", B: STORED_VALUE };
    expect(parseEnvText(`${text}\nD=new`, previous)).toEqual({ A: "typed-secret", B: STORED_VALUE, C: "", D: "new" });
    expect(parseEnvText(`A=replaced\nB=${STORED_VALUE}`, previous)).toEqual({ A: "replaced", B: STORED_VALUE });
  });
  it("numbers new accounts per provider", () => {
    const accounts = defaultSettings().providerAccounts;
    expect(newAccountLabel("codex", accounts)).toBe("Codex Account 2");
    expect(newAccountLabel("claude", [])).toBe("Claude Account 1");
  });
});

describe("account texts", () => {
  it.each([
    [null, "local-se…sion"],
    ["dev@example.com", `${btoa("dev@example.com").slice(0, 8)}…${btoa("dev@example.com").replace(/=+$/, "").slice(-4)}`],
    ["zoë@例え.jp", "em/Dq0Dk…uanA"],
  ])("account id of %j", (email, text) => expect(accountIdText(email)).toBe(text));
  it("reports what the microphone heard", () => {
    expect(micTestMessage("")).toBe("Microphone test completed.");
    expect(micTestMessage("x".repeat(100))).toBe(`Heard: ${"x".repeat(80)}`);
  });
});

describe("save", () => {
  const saved = async () => ({ credentialErrors: {} });
  it.each([
    ["everything stored", saved, undefined, undefined],
    ["a settings row refused", saved, "appScale", "database is locked"],
    ["the workspace snapshot refused", async () => ({ error: "database is locked", credentialErrors: {} }), undefined, "database is locked"],
    [
      "a provider value refused",
      async () => ({ credentialErrors: { "codex-primary": "no credential store" } }),
      undefined,
      "The values of Codex Primary were not stored: no credential store",
    ],
  ])("%s: the copy goes to the store, every key is written with secrets held back, and the failure is told", async (_, flush, failingKey, failure) => {
    const working = defaultSettings();
    working.terminalFontSize = 14;
    working.providerAccounts = [{ ...working.providerAccounts[0], env: { OPENAI_API_KEY: "sk-secret" } }];
    const writes = new Map<string, unknown>();
    const result = await saveSettings(
      working,
      async (key, value) => {
        writes.set(key, value);
        if (key === failingKey) throw new Error("database is locked");
      },
      flush,
    );
    expect(result).toBe(failure);
    expect(workspaceStore.getState().settings.terminalFontSize).toBe(14);
    expect([...writes.keys()].sort()).toEqual(Object.keys(working).sort());
    expect(JSON.stringify(writes.get("providerAccounts"))).not.toContain("sk-secret");
    expect((writes.get("providerAccounts") as { env: Record<string, string> }[])[0].env).toEqual({ OPENAI_API_KEY: "" });
  });
});

describe("cloud-sync view store", () => {
  type Reply = unknown | Error;
  function fake(replies: Record<string, Reply[]>, saveError?: string) {
    const calls: string[] = [];
    const invoke = async (cmd: string) => {
      calls.push(cmd);
      const next = replies[cmd]?.shift();
      if (next instanceof Error) throw next.message;
      return next;
    };
    const beforeSync = async () => {
      calls.push("save workspace");
      return saveError === undefined ? { credentialErrors: {} } : { error: saveError, credentialErrors: {} };
    };
    return { calls, store: createCloudSyncStore(invoke, beforeSync) };
  }
  const status = { pendingChanges: 2, lastSyncAt: null, lastError: null, configured: true, keySource: "keychain" };

  it("saves a key, verifies it, then refreshes whatever the verification said", async () => {
    const { calls, store } = fake({
      set_cloud_sync_api_key: [{ configured: true, source: "keychain" }],
      verify_cloud_sync_api_key: [{ verified: false, email: null, plan: null, error: "unknown key" }],
      cloud_sync_status: [status],
      cloud_sync_api_key_status: [{ configured: true, source: "keychain" }],
    });
    await store.getState().saveKey("k");
    expect(calls).toEqual(["set_cloud_sync_api_key", "verify_cloud_sync_api_key", "cloud_sync_status", "cloud_sync_api_key_status"]);
    expect(store.getState()).toMatchObject({ savingKey: false, error: null, status, verify: { verified: false } });
  });

  it("a rejected key stays reported through refreshes until a later check succeeds", async () => {
    const { store } = fake({
      set_cloud_sync_api_key: [{ configured: true, source: "keychain" }],
      verify_cloud_sync_api_key: [{ verified: false, email: null, plan: null, error: "HTTP 401 Unauthorized" }, { verified: true, email: "a@b", plan: null, error: null }],
      cloud_sync_status: [status, status],
      cloud_sync_api_key_status: [{ configured: true, source: "keychain" }, { configured: true, source: "keychain" }],
    });
    await store.getState().saveKey("bad");
    expect(statusError(store.getState())).toBe("HTTP 401 Unauthorized");
    await store.getState().refresh();
    expect(statusError(store.getState())).toBe("HTTP 401 Unauthorized");
    await store.getState().verifyKey();
    expect(statusError(store.getState())).toBeNull();
  });

  it.each([
    ["saved", undefined, ["save workspace", "cloud_sync_now", "cloud_sync_api_key_status"], null],
    ["not saved", "database is locked", ["save workspace"], "The workspace could not be saved before syncing: database is locked"],
  ])("sync now writes the workspace first (%s)", async (_, saveError, calls, error) => {
    const done = { ...status, pendingChanges: 0, lastSyncAt: "2026-12-16T10:00:00Z" };
    const f = fake({ cloud_sync_now: [done], cloud_sync_api_key_status: [{ configured: true, source: "keychain" }] }, saveError);
    await f.store.getState().syncNow();
    expect(f.calls).toEqual(calls);
    expect(f.store.getState().error).toBe(error);
  });

  it("stops after a failed save and keeps the message", async () => {
    const { calls, store } = fake({ set_cloud_sync_api_key: [new Error("API key is required")] });
    await store.getState().saveKey(" ");
    expect(calls).toEqual(["set_cloud_sync_api_key"]);
    expect(store.getState()).toMatchObject({ savingKey: false, error: "API key is required" });
  });

  it("verifies, syncs and removes with their own results", async () => {
    const { calls, store } = fake({
      verify_cloud_sync_api_key: [{ verified: false, email: null, plan: null, error: null }, { verified: true, email: "a@b", plan: null, error: null }],
      cloud_sync_now: [new Error("sync failed")],
      delete_cloud_sync_api_key: [{ configured: false, source: "none" }],
      cloud_sync_status: [{ ...status, configured: false, keySource: "none" }],
      cloud_sync_api_key_status: [{ configured: false, source: "none" }],
    });
    await store.getState().verifyKey();
    expect(store.getState().error).toBe("API key could not be verified");
    await store.getState().verifyKey();
    expect(store.getState().error).toBeNull();
    await store.getState().syncNow();
    expect(store.getState()).toMatchObject({ syncing: false, error: "sync failed" });
    await store.getState().removeKey();
    expect(store.getState()).toMatchObject({ verify: null, error: null, keyStatus: { configured: false, source: "none" } });
    expect(calls.slice(-3)).toEqual(["delete_cloud_sync_api_key", "cloud_sync_status", "cloud_sync_api_key_status"]);
  });

  it("takes the key state from the key status, then the sync status", () => {
    expect(keyState({ status: null, keyStatus: null })).toEqual({ configured: false, source: "none" });
    expect(keyState({ status, keyStatus: null })).toEqual({ configured: true, source: "keychain" });
    expect(keyState({ status, keyStatus: { configured: true, source: "env" } })).toEqual({ configured: true, source: "env" });
  });
});

describe("actions run once app-wide", () => {
  it("a second start while the first runs does nothing, and the action is free again after", async () => {
    let finish!: () => void;
    const runs: string[] = [];
    const job = (name: string) => async () => {
      runs.push(name);
      await new Promise<void>((r) => (finish = r));
      return name;
    };
    const first = runOnce("install-graphify:/w/a", job("first"));
    // Another section (or the same one, reopened) asks again meanwhile.
    expect(await runOnce("install-graphify:/w/a", job("second"))).toBeUndefined();
    expect(isBusy("install-graphify:/w/a")).toBe(true);
    finish();
    expect(await first).toBe("first");
    expect(busyActions.getState().running).toEqual([]);
    const again = runOnce("install-graphify:/w/a", job("third"));
    finish();
    expect(await again).toBe("third");
    expect(runs).toEqual(["first", "third"]);
  });

  it("is free again after a failure", async () => {
    await expect(runOnce("microphone-test", async () => Promise.reject(new Error("no microphone")))).rejects.toThrow("no microphone");
    expect(isBusy("microphone-test")).toBe(false);
  });
});

describe("default shell choices", () => {
  it.each([
    ["the shells found", [{ id: "zsh", label: "Zsh", path: "/usr/bin/zsh", default: false }, { id: "bash", label: "Bash", path: "/bin/bash", default: true }], [{ id: "zsh", label: "Zsh" }, { id: "bash", label: "Bash" }]],
    ["none found: only the system default is offered", [{ id: "default", label: "/bin/sh", path: "/bin/sh", default: true }], []],
    ["a reply that is no list", null, []],
  ])("%s", (_, reply, choices) => expect(shellChoices(reply)).toEqual(choices));
});
