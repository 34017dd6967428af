import { describe, expect, it } from "vitest";
import type { ProviderAccount } from "../store/types";
import { candidateAccounts, chooseAccount, usageText } from "./accounts";

function acct(id: string, provider: "codex" | "claude", usageUsed: number, usageLimit: number, enabled = true): ProviderAccount {
  return { id, provider, label: id, env: {}, usageUsed, usageLimit, enabled };
}

const busy = acct("busy", "codex", 90, 100);
const unlimited = acct("unlimited", "codex", 5000, 0);
const roomy = acct("roomy", "codex", 10, 100);
const off = acct("off", "codex", 0, 0, false);
const claude = acct("claude", "claude", 0, 0);
const over = acct("over", "codex", 150, 100);
const ACCOUNTS = [busy, unlimited, roomy, off, claude, over];

describe("chooseAccount", () => {
  it.each<[string, { cliType: "codex" | "claude" | "gemini"; accountId?: string }, string | undefined]>([
    ["the unlimited account wins", { cliType: "codex" }, "unlimited"],
    ["the agent's own account is kept", { cliType: "codex", accountId: "busy" }, "busy"],
    ["a disabled own account is not", { cliType: "codex", accountId: "off" }, "unlimited"],
    ["an unknown own account falls back", { cliType: "codex", accountId: "gone" }, "unlimited"],
    ["another provider's account is not taken", { cliType: "codex", accountId: "claude" }, "unlimited"],
    ["claude agents take claude accounts", { cliType: "claude" }, "claude"],
    ["other tools have no accounts", { cliType: "gemini" }, undefined],
  ])("%s", (_name, agent, expected) => {
    expect(chooseAccount(agent, ACCOUNTS)?.id).toBe(expected);
  });

  it("orders candidates by remaining usage, keeping settings order on ties", () => {
    const tieA = acct("tieA", "codex", 0, 10);
    const tieB = acct("tieB", "codex", 5, 15);
    expect(candidateAccounts({ cliType: "codex" }, [busy, tieA, over, unlimited, tieB, roomy]).map((a) => a.id)).toEqual([
      "unlimited",
      "roomy",
      "busy",
      "tieA",
      "tieB",
      "over",
    ]);
    expect(chooseAccount({ cliType: "claude" }, [busy])).toBeUndefined();
  });

  it.each<[ProviderAccount, string]>([
    [busy, "10 left"],
    [over, "0 left"],
    [unlimited, "untracked"],
  ])("usage of %j reads %s", (account, text) => {
    expect(usageText(account)).toBe(text);
  });
});
