// Agent command lines typed into real interactive shells through the native host's
// `run_command`: a stand-in tool must receive exactly one argument equal to the prompt's line.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
// The browser tests' host client (JSON lines to a real tandrel-host), plain JavaScript.
// @ts-expect-error: the harness has no type declarations
import * as harness from "../../../tests/e2e/lib/harness.mjs";
import { nativeShellKind, resetShellKindCache } from "./launch";
import { promptLine, quotePrompt, type ShellKind } from "./quoting";

interface HostClient {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  close(): Promise<void>;
}
const { Host, hostPath, tempDir, waitFor } = harness as {
  Host: new (dataHome: string, env: Record<string, string>) => HostClient;
  hostPath: string;
  tempDir(prefix: string): { path: string; remove(): void };
  waitFor<T>(probe: () => T | false, options: { timeout: number; what: string }): Promise<T>;
};

const HOSTILE = [
  "it's a 'quoted' \"thing\" with \\'escapes\\' and a trailing backslash\\",
  "$(touch pwned-subst) `touch pwned-tick` ${HOME} $HOME $$ %self (echo fish-sub)",
  "!! !$ !-1 ^old^new history expansion",
  "x\\' ; touch pwned-fish ; echo '",
  "line one\nline two\r\nline three",
  "erase\u0015 run\u000f tab\t esc\u001b[A del\u007f c1\u009b nul\u0000 done",
  "semi; touch pwned-semi && echo | cat > out < in & glob * ? [a-z] ~ {a,b} # no comment",
  "unicode ünïcödé — ✓ 中文",
];

function findShell(name: string): string | undefined {
  return ["/usr/bin", "/bin"].map((d) => join(d, name)).find((p) => existsSync(p));
}

const shells = ["bash", "sh", "zsh", "fish"].flatMap((name) => {
  const path = findShell(name);
  return path ? [{ name, path, kind: (name === "fish" ? "fish" : "posix") as ShellKind }] : [];
});

const work = tempDir("tandrel-shell-line-");
afterAll(() => work.remove());

// Prints the argument count and each argument after a NUL, then ends the record with \x01 and a
// line feed (a prompt line can hold neither).
const tool = join(work.path, "stand-in-tool");
writeFileSync(tool, `#!/bin/sh\n{ printf '%s' "$#"; for a in "$@"; do printf '\\0%s' "$a"; done; printf '\\001\\n'; } >> "$TOOL_OUT"\n`);
chmodSync(tool, 0o755);

describe.skipIf(!existsSync(hostPath)).each(shells)("typed into $name", ({ name, path, kind }) => {
  it("passes each hostile prompt as exactly one argument", { timeout: 180_000 }, async () => {
    const home = join(work.path, `home-${name}`);
    const cwd = join(work.path, `cwd-${name}`);
    mkdirSync(home, { recursive: true });
    mkdirSync(cwd, { recursive: true });
    // An empty rc file keeps zsh's first-run wizard from reading the typed lines.
    writeFileSync(join(home, ".zshrc"), "");
    const out = join(work.path, `out-${name}`);
    writeFileSync(out, "");
    const host = new Host(join(work.path, `data-${name}`), { SHELL: path, HOME: home, TOOL_OUT: out, HISTFILE: join(home, "history") });
    try {
      resetShellKindCache();
      const detected = await nativeShellKind((cmd, args) => host.invoke(cmd, args));
      const kinds: ShellKind[] = detected === kind ? [kind] : [kind, detected];
      const expected: string[] = [];
      for (const k of kinds) {
        for (const prompt of HOSTILE) {
          expected.push(promptLine(prompt));
          await host.invoke("run_command", { paneId: `pane-${name}`, command: `${tool} ${quotePrompt(prompt, k)}`, cwd });
          const records = await waitFor(
            () => {
              const got = readFileSync(out, "utf8").split("\u0001\n").slice(0, -1);
              return got.length >= expected.length ? got : false;
            },
            { timeout: 30_000, what: `the stand-in tool to run under ${name}` },
          );
          expect(records.map((r) => r.split("\0")), `${k} quoting of ${JSON.stringify(prompt)}`).toEqual(
            expected.map((line) => ["1", line]),
          );
        }
      }
      for (const trap of ["pwned-subst", "pwned-tick", "pwned-fish", "pwned-semi", "out"]) {
        expect(existsSync(join(cwd, trap)), trap).toBe(false);
      }
    } finally {
      await host.invoke("kill_process", { paneId: `pane-${name}` }).catch(() => {});
      await host.close();
    }
  });
});
