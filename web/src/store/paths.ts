// Path keys (which folders are the same workspace) and the display-name rule.
import type { Project, ProjectSummary } from "./types";

/** Trimmed, with backslashes as "/" and no trailing "/". Case is kept: Linux file systems are
 *  case-sensitive, so /x/App and /x/app are two different projects. */
export function pathKey(path: string): string {
  return path.trim().replace(/\\/g, "/").replace(/\/+$/, "");
}

export function isGenericName(name: string | undefined | null): boolean {
  const n = (name ?? "").trim().toLowerCase();
  return n === "" || n === "unknown" || n === "project" || n === "workspace";
}

/** The last non-empty segment of a path, or "Workspace". */
export function lastSegmentName(path: string | undefined | null): string {
  const cleaned = (path ?? "").replace(/\\/g, "/").replace(/\/+$/, "");
  const segments = cleaned.split("/").filter((s) => s.length > 0);
  return segments.length > 0 ? segments[segments.length - 1] : "Workspace";
}

export function displayName(project: Pick<Project, "name" | "path">, summary?: Pick<ProjectSummary, "name" | "path"> | null): string {
  if (summary && !isGenericName(summary.name)) return summary.name;
  if (!isGenericName(project.name)) return project.name;
  return lastSegmentName(summary?.path ? summary.path : project.path);
}
