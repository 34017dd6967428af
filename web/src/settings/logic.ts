// The Settings page's own rules: steps of the number controls, list switches, the provider
// accounts' environment text, the account id text and the page's dirtiness.
import { leadingCharacters } from "../lib/text";
import { STORED_VALUE } from "../store/snapshot";
import type { ProviderAccount, Settings } from "../store/types";

export const MIN_TERMINAL_FONT = 9;
export const DEFAULT_TERMINAL_FONT = 11;
export const MIN_SCALE = 75;
export const MAX_SCALE = 150;
export const SCALE_STEP = 5;
export const MIN_SPEED = 0.5;
export const MAX_SPEED = 2;

/** The account page of the maker's web service ("Edit profile", "Sign in"). */
export const ACCOUNT_PAGE_URL = "https://tandrel.dev/account";
export const APP_VERSION = "0.1.3";

export function stepFontSize(size: number, step: 1 | -1): number {
  return Math.max(MIN_TERMINAL_FONT, size + step);
}

export function stepScale(scale: number, step: 1 | -1): number {
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale + step * SCALE_STEP));
}

export function stepSpeed(speed: number, step: 1 | -1): number {
  const next = Math.round((speed + step * 0.1) * 10) / 10;
  return Math.min(MAX_SPEED, Math.max(MIN_SPEED, next));
}

/** The number of a typed text; an empty field gives 0, text that is no number keeps `previous`. */
export function numberOfText(text: string, previous = 0): number {
  if (text.trim() === "") return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : previous;
}

/** Removes `id` when present, else appends it at the end. */
export function toggleInList(list: readonly string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}

export function withoutRepeats(list: readonly string[]): string[] {
  return [...new Set(list)];
}

export function isDirty(working: Settings, stored: Settings): boolean {
  return JSON.stringify(working) !== JSON.stringify(stored);
}

/** The environment as shown: names with masked values. A value never shows, not even one typed
 *  earlier in this run, and one in the credential store is not in the page at all. */
export function envToText(env: Record<string, string>): string {
  return Object.entries(env)
    .map(([name, value]) => `${name}=${value === "" ? "" : STORED_VALUE}`)
    .join("\n");
}

/** The variables of an environment text: complete "NAME=value" lines, the last one of a name
 *  winning. A masked value keeps what `previous` holds for that name (a stored value stays
 *  stored); any other value is typed and replaces it. */
export function parseEnvText(text: string, previous: Record<string, string> = {}): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of text.split("\n")) {
    const line = raw.replace(/\r$/, "").trim();
    if (line === "" || line.startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    const name = line.slice(0, eq).trim();
    if (name === "") continue;
    const value = line.slice(eq + 1).trim();
    env[name] = value === STORED_VALUE ? (previous[name] ?? STORED_VALUE) : value;
  }
  return env;
}

/** The message for a provider account whose values the credential store refused. */
export function credentialErrorText(settings: Settings, accountId: string, message: string): string {
  const label = settings.providerAccounts.find((a) => a.id === accountId)?.label ?? accountId;
  return `The values of ${label} were not stored: ${message}`;
}

export function envPlaceholder(provider: ProviderAccount["provider"]): string {
  return provider === "codex" ? "CODEX_HOME=...\nOPENAI_API_KEY=..." : "ANTHROPIC_API_KEY=...\nCLAUDE_CONFIG_DIR=...";
}

export function newAccountLabel(provider: ProviderAccount["provider"], accounts: readonly ProviderAccount[]): string {
  const count = accounts.filter((a) => a.provider === provider).length;
  return `${provider === "codex" ? "Codex" : "Claude"} Account ${count + 1}`;
}

function base64OfUtf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** The account id shown: Base64 of the e-mail's UTF-8 bytes, cut to its first 8 and last 4 characters. */
export function accountIdText(email: string | null | undefined): string {
  const full = email ? base64OfUtf8(email).replace(/=+$/, "") : "local-session";
  return `${full.slice(0, 8)}…${full.slice(-4)}`;
}

export interface AuthStatus {
  authenticated: boolean;
  email: string | null;
  name: string | null;
}

export const SIGNED_OUT: AuthStatus = { authenticated: false, email: null, name: null };

export function asAuthStatus(reply: unknown): AuthStatus {
  const r = (reply ?? {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  return { authenticated: r.authenticated === true, email: text(r.email), name: text(r.name) };
}

export function accountDisplayName(status: AuthStatus): string {
  return status.name ?? status.email ?? "Tandrel User";
}

/** How much of a heard phrase the microphone test shows. */
export const HEARD_SHOWN_CHARS = 80;

/** The message after a microphone test. */
export function micTestMessage(heard: unknown): string {
  const text = typeof heard === "string" ? heard : "";
  return text !== "" ? `Heard: ${leadingCharacters(text, HEARD_SHOWN_CHARS)}` : "Microphone test completed.";
}
