// Cutting texts for display and storage without breaking a character apart.

/** The first `max` characters of `text`, cut between whole characters as a reader sees them
 *  (an emoji, a letter with its accents), never inside one. */
export function leadingCharacters(text: string, max: number): string {
  const parts =
    typeof Intl !== "undefined" && "Segmenter" in Intl
      ? Array.from(new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment)
      : Array.from(text);
  return parts.slice(0, max).join("");
}
