import { spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import {
  defaultShellKind,
  promptLine,
  quoteFor,
  quotePrompt,
  shellKindOf,
  type ShellDescriptor,
  type ShellKind,
} from "./quoting";

const HOSTILE = [
  "plain words",
  "",
  "it's a 'quoted' \"thing\"",
  "$(touch /tmp/pwned) `id` ${HOME} $HOME",
  "!! !$ !-1 history",
  "back\\slash \\\\ double \\' escaped quote \\",
  "ends with backslash\\",
  "'",
  "\\'",
  "x\\' ; echo broken ; echo '",
  "semi; rm -rf ~ && echo | cat > out < in & bg",
  "glob * ? [a-z] ~ {a,b} # not a comment",
  "fish (echo sub) $fish_pid %self",
  "unicode ünïcödé — ✓ 中文",
];

describe("promptLine", () => {
  it.each([
    ["two\nlines", "two\\nlines"],
    ["crlf\r\nline", "crlf\\nline"],
    ["tab\there", "tabhere"],
    ["erase ^U\u0015 and run ^O\u000f", "erase ^U and run ^O"],
    ["esc \u001b[31mred\u001b[0m", "esc [31mred[0m"],
    ["nul\u0000 bel\u0007 del\u007f c1\u0085\u009b end", "nul bel del c1 end"],
    ["keeps $ ` ! ' \\ as they are", "keeps $ ` ! ' \\ as they are"],
  ])("%j becomes %j", (input, expected) => {
    expect(promptLine(input)).toBe(expected);
  });
});

describe("shell kinds", () => {
  it.each([
    ["/usr/bin/fish", "fish"],
    ["fish", "fish"],
    ["/bin/bash", "posix"],
    ["/usr/bin/zsh", "posix"],
    ["sh", "posix"],
    ["/bin/dash", "posix"],
    ["", "unknown"],
    ["/opt/nu/bin/nu", "unknown"],
  ])("%s is %s", (shell, kind) => {
    expect(shellKindOf(shell)).toBe(kind);
  });

  const entry = (id: string, isDefault: boolean): ShellDescriptor => ({ id, label: id, path: `/usr/bin/${id}`, default: isDefault });
  it.each<[string, ShellDescriptor[], ShellKind]>([
    ["a matched later entry is trusted", [entry("zsh", false), entry("bash", false), entry("fish", true)], "fish"],
    ["a matched bash after zsh", [entry("zsh", false), entry("bash", true), entry("fish", false)], "posix"],
    ["a first entry may be a fallback", [entry("zsh", true), entry("fish", false)], "unknown"],
    ["a first entry is fine when all shells are POSIX", [entry("bash", true), entry("sh", false)], "posix"],
    ["the fallback entry names the shell", [{ id: "default", label: "/bin/fish", path: "/bin/fish", default: true }], "fish"],
    ["nothing marked", [entry("bash", false)], "unknown"],
  ])("%s", (_name, shells, kind) => {
    expect(defaultShellKind(shells)).toBe(kind);
  });
});

// A stand-in tool that reports the arguments it received, run through each shell that is here.
const dir = mkdtempSync(join(tmpdir(), "tandrel-quoting-"));
const tool = join(dir, "argv-tool");
writeFileSync(tool, `#!/bin/sh\nprintf '%s' "$#"\nfor a in "$@"; do printf '\\0%s' "$a"; done\n`);
chmodSync(tool, 0o755);
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function installed(shell: string): boolean {
  return spawnSync(shell, ["-c", "exit 0"], { stdio: "ignore" }).status === 0;
}

const SHELLS: Array<[string, ShellKind[]]> = [
  ["sh", ["posix", "unknown"]],
  ["bash", ["posix", "unknown"]],
  ["zsh", ["posix", "unknown"]],
  ["fish", ["fish", "unknown"]],
];

describe.each(SHELLS.filter(([shell]) => installed(shell)))("through %s", (shell, kinds) => {
  it.each(kinds)("%s quoting passes every hostile prompt as one argument", { timeout: 120_000 }, (kind) => {
    for (const prompt of HOSTILE) {
      const line = `${tool} ${quotePrompt(prompt, kind)}`;
      const run = spawnSync(shell, ["-c", line], { encoding: "utf8", cwd: dir, env: { ...process.env, HOME: dir } });
      expect(run.stderr, prompt).toBe("");
      // The tool prints its argument count, then each argument after a NUL.
      expect(run.stdout.split("\0"), prompt).toEqual(["1", promptLine(prompt)]);
    }
  });
});

describe("quoted forms", () => {
  it.each<[ShellKind, string, string]>([
    ["posix", "it's", `'it'\\''s'`],
    ["fish", "it's \\", `'it\\'s \\\\'`],
    ["unknown", "it's \\x", `'it'"'"'s '"\\\\"'x'`],
    ["unknown", "", "''"],
  ])("%s of %j is %s", (kind, text, quoted) => {
    expect(quoteFor(kind, text)).toBe(quoted);
  });
});
