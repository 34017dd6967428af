// The two tools that read files named in database rows: the tail and head rules, and that a
// file is served only from the logs and memory folders of a project the database knows.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  callError,
  callJson,
  connect,
  hostDatabase,
  insertRows,
  layOutProject,
  projectRow,
  tempDir,
} from "./support.mjs";

const TAIL_MARK = "\n...[truncated head; tail kept]";
const REFUSED = /^Error: Refusing to read .*: it is not inside the \.tandrel\/logs or \.tandrel\/memory folder of this project or of a project known to Tandrel$/;

const cleanups = [];
const scope = { after: (fn) => cleanups.push(fn) };
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

let client;
let ownClient;
let project;
let serverDir;
let dbPath;
const blockIds = new Map();

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  return file;
}

// One command block per log file; returns its id.
function block(name, stdoutPath, stderrPath = null) {
  blockIds.set(name, `cb-${name}`);
  return {
    id: `cb-${name}`, projectId: "p1", workspaceId: null, terminalPaneId: "pane", missionId: null,
    taskId: null, agentId: null, command: `run ${name}`, exitCode: 0, stdoutPath, stderrPath,
    startedAt: "2026-01-01T00:00:00+00:00", endedAt: null, durationMs: null,
  };
}

function note(id, notePath) {
  return {
    id, projectId: "p1", title: id, path: notePath, tagsJson: "[]", linksJson: "[]",
    createdAt: "2026-01-01T00:00:00+00:00", updatedAt: "2026-01-01T00:00:00+00:00",
  };
}

before(async () => {
  const root = tempDir(scope);
  project = path.join(root, "project");
  fs.mkdirSync(project);
  serverDir = layOutProject(project);
  const logs = path.join(project, ".tandrel", "logs");
  const memory = path.join(project, ".tandrel", "memory");

  // A second project known to the database whose .tandrel is a link to a folder outside.
  const elsewhere = path.join(root, "elsewhere");
  write(path.join(elsewhere, "logs", "planted.log"), "planted");
  const linked = path.join(root, "linked-project");
  fs.mkdirSync(linked);
  fs.symlinkSync(elsewhere, path.join(linked, ".tandrel"));
  // A project the database does not know.
  const unknown = path.join(root, "unknown-project");
  write(path.join(unknown, ".tandrel", "logs", "x.log"), "unknown");
  const secret = write(path.join(root, "secret.txt"), "the user's secret");
  fs.symlinkSync(secret, path.join(logs, "link-to-secret.log"));
  execFileSync("mkfifo", [path.join(logs, "pipe.log")]);
  fs.mkdirSync(path.join(logs, "a-folder"));

  const long = "x".repeat(2000) + "0123456789".repeat(800);
  write(path.join(logs, "long.out"), long);
  write(path.join(logs, "exact.out"), "y".repeat(8000));
  write(path.join(logs, "short.err"), "warning: héllo\n");
  write(path.join(logs, "emoji.out"), "😀".repeat(10));
  write(path.join(memory, "design.md"), "# Design\n\nSmall note.\n");
  write(path.join(memory, "big.md"), "z".repeat(30000) + "tail");
  write(path.join(memory, "exact.md"), "w".repeat(30000));
  // Logs and notes far larger than memory: sparse, so they cost the disk nothing.
  const huge = write(path.join(logs, "huge.log"), "");
  fs.truncateSync(huge, 3 * 2 ** 30);
  fs.appendFileSync(huge, "last words é\n");
  const hugeNote = write(path.join(memory, "huge.md"), "# Huge\n");
  fs.truncateSync(hugeNote, 3 * 2 ** 30);
  // A second name, inside the served folders, of a file outside them.
  fs.linkSync(secret, path.join(logs, "hard-link.log"));
  fs.linkSync(secret, path.join(memory, "hard-link.md"));

  // A project nobody synced: the database has no row for it, yet its own server serves it.
  const own = path.join(root, "own-project");
  fs.mkdirSync(own);
  layOutProject(own);
  const ownLog = write(path.join(own, ".tandrel", "logs", "build.log"), "built\n");
  const ownNote = write(path.join(own, ".tandrel", "memory", "plan.md"), "# Plan\n");
  fs.symlinkSync(secret, path.join(own, ".tandrel", "logs", "link-to-secret.log"));

  dbPath = await hostDatabase(path.join(root, "data"));
  insertRows(dbPath, "projects", [
    projectRow({ id: "p1", path: project }),
    projectRow({ id: "p-linked", path: linked }),
  ]);
  insertRows(dbPath, "command_blocks", [
    block("long", path.join(logs, "long.out"), path.join(logs, "short.err")),
    block("exact", path.join(logs, "exact.out")),
    block("emoji", path.join(logs, "emoji.out")),
    block("missing", path.join(logs, "gone.out"), ""),
    block("relative", "../logs/short.err"),
    block("secret", secret),
    block("secret-link", path.join(logs, "link-to-secret.log")),
    block("dotdot", path.join(logs, "..", "..", "..", "secret.txt")),
    block("unknown", path.join(unknown, ".tandrel", "logs", "x.log")),
    block("linked", path.join(linked, ".tandrel", "logs", "planted.log")),
    block("fifo", path.join(logs, "pipe.log")),
    block("folder", path.join(logs, "a-folder")),
    block("ok-then-secret", path.join(logs, "short.err"), secret),
    block("own", ownLog),
    block("own-secret-link", path.join(own, ".tandrel", "logs", "link-to-secret.log")),
    block("huge", path.join(logs, "huge.log")),
    block("hard-link", path.join(logs, "hard-link.log")),
  ]);
  insertRows(dbPath, "memory_index", [
    note("design", path.join(memory, "design.md")),
    note("big", path.join(memory, "big.md")),
    note("exact", path.join(memory, "exact.md")),
    note("relative", "../memory/design.md"),
    note("missing", path.join(memory, "gone.md")),
    note("secret", secret),
    note("folder", path.join(logs, "a-folder")),
    note("own", ownNote),
    note("huge", path.join(memory, "huge.md")),
    note("hard-link", path.join(memory, "hard-link.md")),
  ]);
  ({ client } = await connect(scope, { cwd: project, env: { TANDREL_DB_PATH: dbPath } }));
  ({ client: ownClient } = await connect(scope, { cwd: own, env: { TANDREL_DB_PATH: dbPath } }));
});

describe("read_command_output", () => {
  test("keeps the tail of a long log and the whole of a short one", async () => {
    const reply = await callJson(client, "read_command_output", { commandBlockId: blockIds.get("long") });
    assert.deepEqual(Object.keys(reply), ["commandBlockId", "command", "exitCode", "stdout", "stderr"]);
    assert.equal(reply.commandBlockId, "cb-long");
    assert.equal(reply.command, "run long");
    assert.equal(reply.exitCode, 0);
    assert.equal(reply.stdout, "0123456789".repeat(800) + TAIL_MARK);
    assert.equal(reply.stderr, "warning: héllo\n");
  });

  test("follows stream and maxChars", async () => {
    const cases = [
      [{ commandBlockId: "cb-long", stream: "stderr" }, { stderr: "warning: héllo\n" }],
      [{ commandBlockId: "cb-long", stream: "stdout", maxChars: 5 }, { stdout: "56789" + TAIL_MARK }],
      [{ commandBlockId: "cb-exact" }, { stdout: "y".repeat(8000), stderr: null }],
      [{ commandBlockId: "cb-exact", maxChars: 7999, stream: "stdout" }, { stdout: "y".repeat(7999) + TAIL_MARK }],
      // Characters are counted in UTF-16 code units, so one emoji counts two.
      [{ commandBlockId: "cb-emoji", maxChars: 4, stream: "stdout" }, { stdout: "😀😀" + TAIL_MARK }],
      [{ commandBlockId: "cb-missing" }, { stdout: null, stderr: null }],
      [{ commandBlockId: "cb-relative", stream: "stdout" }, { stdout: "warning: héllo\n" }],
    ];
    for (const [args, expected] of cases) {
      const reply = await callJson(client, "read_command_output", args);
      const { commandBlockId, command, exitCode, ...streams } = reply;
      assert.deepEqual(streams, expected, JSON.stringify(args));
    }
    assert.equal(
      await callError(client, "read_command_output", { commandBlockId: "cb-none" }),
      "Error: Command block cb-none not found",
    );
  });

  test("refuses files outside the served folders of known projects", async () => {
    for (const name of ["secret", "secret-link", "dotdot", "unknown", "linked", "ok-then-secret"]) {
      const text = await callError(client, "read_command_output", { commandBlockId: `cb-${name}` });
      assert.match(text, REFUSED, name);
      assert.ok(!text.includes("the user's secret"), name);
    }
    // The refused stream does not hide behind the one that is allowed.
    const stdoutOnly = await callJson(client, "read_command_output", { commandBlockId: "cb-ok-then-secret", stream: "stdout" });
    assert.equal(stdoutOnly.stdout, "warning: héllo\n");
  });

  test("reads only the tail of a log larger than memory, and answers other calls meanwhile", async () => {
    const tails = [];
    for (const maxChars of [1, 13, 50]) {
      tails.push(callJson(client, "read_command_output", { commandBlockId: "cb-huge", stream: "stdout", maxChars }));
    }
    // Another call while the tails are read.
    const other = callJson(client, "read_command_output", { commandBlockId: "cb-long", stream: "stderr" });
    const [one, thirteen, fifty] = await Promise.all(tails);
    assert.equal(one.stdout, "\n" + TAIL_MARK);
    assert.equal(thirteen.stdout, "last words é\n" + TAIL_MARK);
    assert.equal(fifty.stdout, "\0".repeat(37) + "last words é\n" + TAIL_MARK);
    assert.equal((await other).stderr, "warning: héllo\n");
  });

  test("refuses a hard link to a file outside the served folders", async () => {
    const text = await callError(client, "read_command_output", { commandBlockId: "cb-hard-link" });
    assert.match(text, /^Error: Refusing to read .*hard-link\.log: it has other names/);
    assert.ok(!text.includes("the user's secret"));
  });

  test("fails with the reading error for a folder, and does not wait on a FIFO", async () => {
    assert.match(await callError(client, "read_command_output", { commandBlockId: "cb-folder" }), /^Error: EISDIR/);
    // Nobody writes the FIFO: it reads as empty instead of blocking the server for good.
    const fifo = await callJson(client, "read_command_output", { commandBlockId: "cb-fifo", stream: "stdout" });
    assert.equal(fifo.stdout, "");
  });
});

describe("the server's own project", () => {
  test("serves its logs and notes although the database does not know it", async () => {
    const output = await callJson(ownClient, "read_command_output", { commandBlockId: "cb-own", stream: "stdout" });
    assert.equal(output.stdout, "built\n");
    assert.equal((await callJson(ownClient, "get_memory_note", { memoryId: "own" })).content, "# Plan\n");
    // Another project's server does not serve it.
    assert.match(await callError(client, "read_command_output", { commandBlockId: "cb-own" }), REFUSED);
  });

  test("keeps refusing links out of its folders", async () => {
    const text = await callError(ownClient, "read_command_output", { commandBlockId: "cb-own-secret-link" });
    assert.match(text, REFUSED);
    assert.ok(!text.includes("the user's secret"));
  });
});

describe("get_memory_note", () => {
  test("adds the file's text and its absolute path", async () => {
    const reply = await callJson(client, "get_memory_note", { memoryId: "design" });
    assert.equal(reply.content, "# Design\n\nSmall note.\n");
    assert.equal(reply.absolutePath, path.join(project, ".tandrel", "memory", "design.md"));
    const relative = await callJson(client, "get_memory_note", { memoryId: "relative" });
    assert.equal(relative.content, "# Design\n\nSmall note.\n");
    assert.equal(relative.absolutePath, path.resolve(serverDir, "../memory/design.md"));
  });

  test("keeps the first 30000 characters of a long note", async () => {
    assert.equal((await callJson(client, "get_memory_note", { memoryId: "big" })).content, "z".repeat(30000) + "\n...[truncated]");
    assert.equal((await callJson(client, "get_memory_note", { memoryId: "exact" })).content, "w".repeat(30000));
    // Only the head is read of a note larger than memory.
    assert.equal(
      (await callJson(client, "get_memory_note", { memoryId: "huge" })).content,
      "# Huge\n" + "\0".repeat(30000 - 7) + "\n...[truncated]",
    );
  });

  test("gives null for a missing file and the failure text for an unreadable one", async () => {
    assert.equal((await callJson(client, "get_memory_note", { memoryId: "missing" })).content, null);
    const folder = await callJson(client, "get_memory_note", { memoryId: "folder" });
    assert.match(folder.content, /^\(failed to read .*a-folder: EISDIR.*\)$/);
  });

  test("refuses a note file outside the served folders", async () => {
    const text = await callError(client, "get_memory_note", { memoryId: "secret" });
    assert.match(text, REFUSED);
    assert.ok(!text.includes("the user's secret"));
    const linked = await callError(client, "get_memory_note", { memoryId: "hard-link" });
    assert.match(linked, /^Error: Refusing to read .*hard-link\.md: it has other names/);
    assert.ok(!linked.includes("the user's secret"));
  });
});
