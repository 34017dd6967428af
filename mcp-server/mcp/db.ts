// Where the desktop application keeps its database, and the one read-only connection this
// server holds to it. The connection opens lazily so that the server can start before the
// application has ever run and recover by itself once the file appears.
import fs from "node:fs";
import os from "node:os";
import { createRequire } from "node:module";
import path from "node:path";
import type Database from "better-sqlite3";

const APP_IDENTIFIER = "dev.tandrel.app";
const DB_FILE_NAME = "tandrel.sqlite";
// The application writes through its own pool; a read waits this long for its lock.
const BUSY_TIMEOUT_MS = 2000;

export type Db = Database.Database;

function nonEmpty(value: string | undefined): string | undefined {
  return value !== undefined && value !== "" ? value : undefined;
}

// Mirrors the application's own choice of its local data folder, so both sides name one file.
export function resolveDbPath(env: NodeJS.ProcessEnv = process.env): string {
  const explicit = nonEmpty(env.TANDREL_DB_PATH);
  if (explicit) return explicit;
  const home = os.homedir();
  if (process.platform === "win32") {
    const local = nonEmpty(env.LOCALAPPDATA) ?? path.join(home, "AppData", "Local");
    return path.join(local, APP_IDENTIFIER, DB_FILE_NAME);
  }
  if (process.platform === "darwin") {
    return path.join(home, "Library", "Application Support", APP_IDENTIFIER, DB_FILE_NAME);
  }
  // The application ignores a relative XDG_DATA_HOME, as the XDG rules ask; so does this.
  const xdg = nonEmpty(env.XDG_DATA_HOME);
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(home, ".local", "share");
  return path.join(base, APP_IDENTIFIER, DB_FILE_NAME);
}

export const dbPath = resolveDbPath();

let connection: Db | undefined;

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function open(): Db {
  // Loaded on the first open, not at start: listing the tools needs no database.
  const Sqlite = createRequire(import.meta.url)("better-sqlite3") as typeof Database;
  const db = new Sqlite(dbPath, { readonly: true, fileMustExist: true });
  try {
    db.pragma(`busy_timeout = ${BUSY_TIMEOUT_MS}`);
  } catch (error) {
    db.close();
    throw error;
  }
  console.error(`[tandrel-mcp] DB opened (read-only): ${dbPath}`);
  return db;
}

// Called once at start: says on standard error whether the database is there yet.
export function announceDb(): void {
  if (!fs.existsSync(dbPath)) {
    console.error(
      `[tandrel-mcp] DB not found at ${dbPath}. The server is up, but tool calls will fail ` +
        "until the Tandrel desktop app creates the database.",
    );
    return;
  }
  try {
    connection = open();
  } catch (error) {
    console.error(`[tandrel-mcp] DB open deferred: ${errorMessage(error)}`);
  }
}

// The connection for one tool call; a failure here fails only that call, and the next call
// tries again.
export function getDb(): Db {
  if (connection) return connection;
  if (!fs.existsSync(dbPath)) {
    throw new Error(
      `Tandrel DB not found at ${dbPath}. Launch the Tandrel desktop app once to create the ` +
        "database, or set TANDREL_DB_PATH to point at an existing tandrel.sqlite.",
    );
  }
  connection = open();
  return connection;
}

export function closeDb(): void {
  const db = connection;
  connection = undefined;
  if (!db) return;
  try {
    db.close();
  } catch {
    // Closing happens only on the way out; there is nobody left to tell.
  }
}
