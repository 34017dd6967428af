// The file list's own rules: which entries show for a filter, and the absolute path of one.

export const MAX_LISTED_FILES = 400;

/** The native listing stops once it holds more than 1,000 entries, keeping the files nearest the
 *  root: a reply of 1,001 entries is a cut list. */
export const CUT_LIST_LENGTH = 1001;

export function isCutList(files: readonly string[]): boolean {
  return files.length >= CUT_LIST_LENGTH;
}

export function filterFiles(files: readonly string[], filter: string): string[] {
  const f = filter.toLowerCase();
  const out: string[] = [];
  for (const file of files) {
    if (out.length >= MAX_LISTED_FILES) break;
    if (file.toLowerCase().includes(f)) out.push(file);
  }
  return out;
}

/** The project path joined with a relative path, in the project path's own separator. Only a
 *  drive path ("C:\...") separates with backslashes; elsewhere a backslash is a character of a
 *  name (`back\slash.txt`), kept as it is. */
export function absolutePath(projectPath: string, relative: string): string {
  const windows = /^[A-Za-z]:\\/.test(projectPath);
  const sep = windows ? "\\" : "/";
  const root = projectPath.replace(windows ? /[/\\]+$/ : /\/+$/, "");
  return `${root}${sep}${relative.split("/").join(sep)}`;
}

export function fileList(reply: unknown): string[] | undefined {
  return Array.isArray(reply) ? reply.filter((f): f is string => typeof f === "string") : undefined;
}

export type LineEnd = "\r\n" | "\n";

/** A file's line end: CRLF when most of its lines end so, else LF. */
export function lineEndOf(text: string): LineEnd {
  const crlf = text.split("\r\n").length - 1;
  const lf = text.split("\n").length - 1 - crlf;
  return crlf > lf ? "\r\n" : "\n";
}

/** Edited text with every line ending in `end`: a text area hands back LF alone whatever the
 *  file had, and saving that would rewrite every line of a CRLF file. */
export function withLineEnds(text: string, end: LineEnd): string {
  const lf = text.replace(/\r\n/g, "\n");
  return end === "\n" ? lf : lf.replace(/\n/g, "\r\n");
}
