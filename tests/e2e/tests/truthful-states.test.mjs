// The page says what is true, driven as a user drives it against the real host: a saved
// workspace that could not be restored, voice input that is not there, a keyring that refuses,
// the connection while offline and signed out, and the memory screen's new note.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { missingPrerequisite, openApp, openSettings, showPanel, startApp, state, waitFor, waitLoaded, workspaceSnapshot } from "../lib/harness.mjs";

const skip = missingPrerequisite();
const LONG = { timeout: 120000 };
const NO_RECOGNIZER = "Desktop voice input currently uses Windows built-in speech recognition.";

/** A host without any keyring or account service, a browser and a page; every call the page
 *  makes is counted by name. */
async function start(seed) {
  const calls = new Map();
  let counted;
  const app = await startApp({
    seed,
    env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/bus", CORVANE_API_KEY: undefined, CORVANE_API_BASE: "http://127.0.0.1:9" },
    wrap: (host) =>
      (counted = {
        onEvent: (h) => host.onEvent(h),
        call: (cmd, args) => {
          calls.set(cmd, (calls.get(cmd) ?? 0) + 1);
          return host.call(cmd, args);
        },
      }),
  });
  return Object.assign(app, { calls, reopen: () => openApp(app.browser.context, counted, app.server.url) });
}

describe("a saved workspace that cannot be restored", { skip }, () => {
  let app;
  before(async () => {
    app = await start(() => ({ project: 5, workspaceHistory: "not a list", missions: [{ id: "precious" }] }));
    await waitLoaded(app.page);
  });
  after(async () => app?.close());

  it("is told on the welcome screen with where its copy is, through reloads, until dismissed", LONG, async () => {
    let page = app.page;
    const notice = (p) => p.locator("[data-unreadable-workspace]");
    await notice(page).waitFor();
    const text = await notice(page).innerText();
    assert.match(text, /could not be restored/);
    assert.match(text, /workspaceState\.unreadable/);
    assert.match(text, /tandrel\.sqlite/);
    // The page saves its fresh workspace; the copy and the notice stay.
    await page.evaluate(() => window.__TANDREL_STORE__.getState().setLayoutCount(3));
    await waitFor(async () => (await app.host.invokeWhenReady("get_settings")).workspaceState?.layoutCount === 3, { what: "the fresh save" });
    await page.reload();
    await waitLoaded(page);
    await notice(page).waitFor();
    assert.deepEqual((await app.host.invokeWhenReady("get_settings"))["workspaceState.unreadable"].missions, [{ id: "precious" }]);

    await notice(page).getByRole("button", { name: "Dismiss and delete the copy" }).click();
    await notice(page).waitFor({ state: "detached" });
    assert.equal((await app.host.invokeWhenReady("get_settings"))["workspaceState.unreadable"], null);
    await page.reload();
    await waitLoaded(page);
    assert.equal(await notice(page).count(), 0);
  });
});

describe("controls tell what is true", { skip }, () => {
  let app;
  before(async () => {
    app = await start((dir) => workspaceSnapshot(dir, 1));
    await waitLoaded(app.page);
  });
  after(async () => app?.close());

  it("voice input that is not available says so, from Ctrl+Space, the orb and the microphone test", LONG, async () => {
    const page = app.page;
    await page.keyboard.press("Control+1");
    await showPanel(page, "Corvane");
    const said = page.locator(".tn-coordinator [role=alert]", { hasText: NO_RECOGNIZER });
    await page.locator(".tn-coordinator").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+Space");
    await said.waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "New conversation" }).click();
    await said.waitFor({ state: "detached" });
    await page.locator(".tn-coord-orb").click();
    await said.waitFor({ timeout: 30000 });
    assert.equal(app.calls.get("speech_to_text_once"), 2);

    await openSettings(page, "Assistant");
    await page.getByRole("button", { name: "Test", exact: true }).click();
    await page.locator(".tn-set-topbar [role=status]", { hasText: NO_RECOGNIZER }).waitFor({ timeout: 30000 });
  });

  it("the memory screen's New selects its default title, so typing replaces it", LONG, async () => {
    const page = app.page;
    await page.evaluate(() => window.__TANDREL_STORE__.getState().setView("memory"));
    await page.getByRole("button", { name: "New", exact: true }).click();
    const title = page.getByRole("textbox", { name: "Note title" });
    assert.equal(await title.inputValue(), "new-note.md");
    await page.keyboard.type("testing.md");
    assert.equal(await title.inputValue(), "testing.md");
  });

  it("Settings shows the account as signed out, and offline while offline", LONG, async () => {
    const page = app.page;
    await openSettings(page, "Appearance");
    const status = page.locator("[data-connection-status]");
    await status.filter({ hasText: "Not signed in" }).waitFor({ timeout: 30000 });
    assert.doesNotMatch(await status.innerText(), /Connected/);
    await page.context().setOffline(true);
    try {
      await status.filter({ hasText: "Offline" }).waitFor();
    } finally {
      await page.context().setOffline(false);
    }
  });

  it("a provider value the keyring refuses is sent once, says why, and later saves do not send it again", LONG, async () => {
    const page = app.page;
    await openSettings(page, "API Keys");
    const account = page.locator('.tn-set-account[data-account-id="codex-primary"]');
    await account.getByRole("textbox", { name: "Environment variables" }).fill("OPENAI_API_KEY=sk-refused");
    await account.getByRole("alert").filter({ hasText: "were not stored" }).waitFor({ timeout: 30000 });
    const notice = page.locator("[data-keyring-notice]");
    await notice.filter({ hasText: "desktop keyring" }).waitFor();
    assert.match(await notice.innerText(), /No keyring service/);
    const sent = app.calls.get("update_provider_account_env");
    assert.ok(sent >= 1);
    // Closing Settings, other screens, other changes: each one saves the workspace.
    await page.locator(".tn-set-topbar").getByRole("button", { name: "Close" }).click();
    for (const count of [4, 5, 6]) {
      await page.evaluate((n) => window.__TANDREL_STORE__.getState().setLayoutCount(n), count);
      await waitFor(async () => (await app.host.invokeWhenReady("get_settings")).workspaceState?.layoutCount === count, { what: `save ${count}` });
    }
    await page.keyboard.press("Control+2");
    await page.keyboard.press("Control+1");
    await page.evaluate(() => window.__TANDREL_PERSISTENCE__.settle());
    assert.equal(app.calls.get("update_provider_account_env"), sent, "no later save sent the refused value again");
  });
});
