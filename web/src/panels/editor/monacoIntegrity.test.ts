// The hashes built into the app are those of the pinned release's files, every one of them: a
// stale table would refuse the real editor, a missing entry would leave a file unchecked.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { expectedHash, MONACO_CDN_BASE } from "./monacoGuard";
import { MONACO_INTEGRITY, MONACO_VERSION } from "./monacoIntegrity";

const pkg = join(__dirname, "../../../node_modules/monaco-editor");
const root = join(pkg, "min", "vs");

function filesOf(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? filesOf(join(dir, e.name)) : [join(dir, e.name)]));
}

describe("code editor file hashes", () => {
  it("match every script and style sheet of the pinned release", () => {
    expect(JSON.parse(readFileSync(join(pkg, "package.json"), "utf8")).version).toBe(MONACO_VERSION);
    const actual = Object.fromEntries(
      filesOf(root)
        .filter((f) => /\.(js|css)$/.test(f))
        .map((f) => [relative(root, f), `sha384-${createHash("sha384").update(readFileSync(f)).digest("base64")}`]),
    );
    expect(MONACO_INTEGRITY).toEqual(actual);
  });

  it.each([
    [`${MONACO_CDN_BASE}/loader.js`, MONACO_INTEGRITY["loader.js"]],
    [`${MONACO_CDN_BASE}/editor/editor.main.css?v=1`, MONACO_INTEGRITY["editor/editor.main.css"]],
    [`${MONACO_CDN_BASE}/not-in-the-release.js`, undefined],
    [`${MONACO_CDN_BASE}/../../evil/loader.js`, undefined],
    ["https://elsewhere.example/min/vs/loader.js", undefined],
  ])("%s expects %s", (url, hash) => expect(expectedHash(url, MONACO_CDN_BASE)).toBe(hash));
});
