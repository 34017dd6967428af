// Provider-account environment values go to the real Secret Service, never into settings, and
// never come back into the page: after a restore it shows their names with masked values, and a
// value typed there replaces its stored one while the others stay stored.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { missingPrerequisite, startApp, state, waitFor, waitLoaded } from "../lib/harness.mjs";

const skip =
  missingPrerequisite() ??
  (existsSync("/usr/bin/gnome-keyring-daemon") && existsSync("/usr/bin/dbus-run-session") ? undefined : "needs gnome-keyring and dbus");

describe("provider-account credentials", { skip }, () => {
  let app;

  before(async () => {
    app = await startApp({ keyring: true });
    await waitLoaded(app.page);
  });

  after(async () => app?.close());

  it("stores values in the credential store only, and shows them masked, never read back, on restore", async () => {
    const page = app.page;
    const secret = "sk-e2e-never-in-settings";
    await page.evaluate(
      (value) => window.__TANDREL_STORE__.getState().updateProviderAccount("codex-primary", { env: { OPENAI_API_KEY: value, EMPTY_ONE: "" } }),
      secret,
    );
    await waitFor(async () => (await app.host.invoke("read_provider_account_env", { accountId: "codex-primary" })).OPENAI_API_KEY === secret, {
      what: "the value in the credential store",
    });
    await waitFor(async () => {
      const settings = await app.host.invoke("get_settings");
      return settings.workspaceState?.settings?.providerAccounts?.[0]?.env?.OPENAI_API_KEY === "";
    }, { what: "the snapshot with the variable's name" });
    const settings = await app.host.invoke("get_settings");
    assert.equal(JSON.stringify(settings).includes(secret), false, "no settings row holds the value");

    await page.reload();
    await waitLoaded(page);
    const env = (await state(page)).settings.providerAccounts.find((a) => a.id === "codex-primary").env;
    assert.deepEqual(Object.keys(env), ["OPENAI_API_KEY"]);
    assert.notEqual(env.OPENAI_API_KEY, secret, "the stored value is not read back into the page");
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "API Keys", exact: true }).click();
    const field = page.locator('.tn-set-account[data-account-id="codex-primary"]').getByRole("textbox", { name: "Environment variables" });
    assert.match(await field.inputValue(), /^OPENAI_API_KEY=•+$/);
    assert.equal((await page.content()).includes(secret), false, "the page never holds the stored value");

    // A typed value replaces its own stored one; the masked line keeps the stored value.
    await field.fill(`${await field.inputValue()}\nCODEX_HOME=/tmp/codex-home`);
    await waitFor(async () => (await app.host.invoke("read_provider_account_env", { accountId: "codex-primary" })).CODEX_HOME === "/tmp/codex-home", {
      what: "the typed value",
    });
    assert.deepEqual(await app.host.invoke("read_provider_account_env", { accountId: "codex-primary" }), {
      CODEX_HOME: "/tmp/codex-home",
      OPENAI_API_KEY: secret,
    });
  });
});
