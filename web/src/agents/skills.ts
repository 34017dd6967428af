// The texts typed into a pane when a skill is dropped on it.

export interface SkillRef {
  name: string;
  relativePath: string;
  description: string;
}

export function skillPrompt(skill: SkillRef): string {
  return [
    `Use the ${skill.name} skill for this task.`,
    `Skill file: ${skill.relativePath}`,
    `Description: ${skill.description}`,
    "Apply the skill instructions before continuing with the current terminal task.",
  ].join(" ");
}

export const CODE_GRAPH_PREAMBLE = [
  "Before reading or sharing broad project context, use the graphifier to create or refresh a compact code graph.",
  "Prefer graphifier summaries, symbols, and relationships over pasting large file contents so the Codex session saves tokens.",
  "Only expand into full files when the graph does not contain enough detail for the current task.",
].join(" ");

/** The prompt of a skill whose file could not be put where it names: the skill's text goes
 *  with it, on one line, since a line end would send the prompt before its end. */
export function skillPromptWithText(skill: SkillRef, text: string): string {
  const inline = text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l.length > 0).join(" ");
  return `${skillPrompt(skill)} The skill file is not in the project; its instructions: ${inline}`;
}
