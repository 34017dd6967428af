import { describe, expect, it } from "vitest";
import { captureSessionId, isSessionId } from "./session";

const A = "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b";
const B = "11111111-2222-4333-8444-555555555555";

describe("captureSessionId", () => {
  it.each<[string, string, string, string | undefined]>([
    ["plain keyword and id", "codex", `session id: ${A}\n`, A],
    ["colour codes interleaved", "codex", `\u001b[1msession\u001b[0m \u001b[2mid\u001b[0m:\u001b[36m ${A}\u001b[0m`, A],
    ["two-character escapes", "claude", `\u001b7Session ID\u001bM: ${A}`, A],
    ["keyword on the line before the id", "claude", `Conversation ID:\r\n  ${A}\r\n`, A],
    ["hash form", "claude", `thread #${A}`, A],
    ["keyword line rule", "codex", `OpenAI Codex v1 (${A}) ready`, A],
    ["uuid on a line without keywords is ignored", "codex", `random ${A}\nnothing else`, undefined],
    ["earliest match wins", "codex", `session: ${A}\nsession: ${B}`, A],
    ["keyword-and-id rule before the line rule", "codex", `codex build ${B}\nsession ${A}`, A],
    ["gemini is never scanned", "gemini", `session id: ${A}`, undefined],
    ["custom is never scanned", "custom", `session id: ${A}`, undefined],
    ["nothing found", "claude", "Welcome to Claude Code", undefined],
  ])("%s", (_name, cliType, text, expected) => {
    expect(captureSessionId(cliType, text)).toBe(expected);
  });
});

describe("isSessionId", () => {
  it.each<[unknown, boolean]>([
    [A, true],
    [A.toUpperCase(), true],
    [`${A} `, false],
    [`${A}'; rm -rf ~; '`, false],
    ["", false],
    [undefined, false],
    [42, false],
  ])("%j is %s", (value, expected) => {
    expect(isSessionId(value)).toBe(expected);
  });
});
