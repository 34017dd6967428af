// Stand-in agent tools for the browser tests, put first on PATH by the test: `codex` and `claude`
// print a session line with a UUID, echo their arguments and wait for input; `npm` only
// succeeds, so opening a project does not install the MCP server's packages.
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const TOOL = (name, sessionLine) => `#!/bin/sh
# Resume with the id given, else start a new session.
sid=""
prev=""
for a in "$@"; do
  if [ "$prev" = "resume" ] || [ "$prev" = "--resume" ]; then sid="$a"; fi
  prev="$a"
done
[ -n "$sid" ] || sid=$(cat /proc/sys/kernel/random/uuid)
printf 'stand-in ${name} argc=%s' "$#"
for a in "$@"; do printf ' [%s]' "$a"; done
printf '\\n'
# Say whether the account's variable arrived, never its value; keep the value for the test.
if [ -n "\${TANDREL_TEST_SECRET_VAR:-}" ]; then
  eval "val=\\\${$TANDREL_TEST_SECRET_VAR:-}"
  printf 'account variable length=%s\\n' "\${#val}"
  printf '%s' "$val" > "$STANDIN_OUT/${name}-$$.env"
fi
printf '${sessionLine}\\n' "$sid"
exec cat > /dev/null
`;

export function writeStandIns(binDir) {
  mkdirSync(binDir, { recursive: true });
  const files = {
    codex: TOOL("codex", "session id: %s"),
    claude: TOOL("claude", "Session ID: %s"),
    npm: "#!/bin/sh\nexit 0\n",
  };
  for (const [name, text] of Object.entries(files)) {
    writeFileSync(join(binDir, name), text);
    chmodSync(join(binDir, name), 0o755);
  }
}
