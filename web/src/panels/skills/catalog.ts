// The built-in skill catalogue of the skills panel: six fixed skills, each written into a
// project once, when it is first dropped on a pane there.
import { skillPrompt } from "../../agents/skills";
import { DRAG_TOKEN_MIME, dragToken, SKILL_MIME, type SkillDrop } from "../../terminal/drops";

export interface BuiltinSkill {
  id: string;
  title: string;
  name: string;
  description: string;
  category: string;
  source: "builtin";
  relativePath: string;
  content: string;
}

function skill(id: string, title: string, name: string, category: string, description: string, paragraphs: [string, string, string]): BuiltinSkill {
  return {
    id,
    title,
    name,
    description,
    category,
    source: "builtin",
    relativePath: `.codex/skills/corvane/${name}/SKILL.md`,
    content: [`# ${title}`, "", paragraphs[0], "", paragraphs[1], "", paragraphs[2]].join("\n"),
  };
}

export const BUILTIN_SKILLS: readonly BuiltinSkill[] = [
  skill(
    "corvane-skill-security",
    "CorvaneSecurity",
    "corvanesecurity",
    "Security",
    "Senior security-engineer review for code, architecture, dependencies, secrets, auth, data handling, and deployment changes.",
    [
      "Use this skill for security review, threat modeling, auth, payments, file upload, command execution, dependency changes, deployment, secrets, permissions, or user-data handling.",
      "Start by identifying assets at risk, trust boundaries, attacker-controlled inputs, and privileged operations. Read the relevant code before making claims and prioritize exploitable issues over style concerns.",
      "Review authentication, authorization, input handling, secrets, data protection, supply chain, runtime configuration, deployment, and update channels. Lead review output with findings ordered by severity, exact risk, exploit path, minimal fix, and verification.",
    ],
  ),
  skill(
    "corvane-skill-seo",
    "CorvaneSEO",
    "corvaneseo",
    "Growth",
    "Search optimization workflow for technical SEO, content structure, metadata, internal linking, schema, performance, and launch checks.",
    [
      "Use this skill for public pages, docs, blogs, landing pages, ecommerce pages, or any content expected to rank in search.",
      "Determine page intent, target audience, primary query, and conversion or reading goal before editing. Inspect rendered routes when possible, not only source files.",
      "Check titles, meta descriptions, headings, canonicals, robots directives, sitemap inclusion, social metadata, structured data, image alt text, performance, internal links, redirects, and 404 behavior.",
    ],
  ),
  skill(
    "corvane-skill-commits",
    "CorvaneCommits",
    "corvanecommits",
    "Workflow",
    "Disciplined Git workflow for reviewing changes, staging coherent patches, and writing clear commit messages.",
    [
      "Use this skill when preparing commits, reviewing a dirty worktree, writing commit messages, splitting changes, or explaining Git state.",
      "Inspect git status first. Treat unrelated edits as user-owned. Stage only files that belong to the requested change. Prefer one coherent commit per behavioral change.",
      "Use concise imperative subjects such as `Add Corvane bundled skills`. Include a body only when it clarifies why, risk, migration notes, or verification.",
    ],
  ),
  skill(
    "corvane-skill-corvane-mcp",
    "Corvane MCP",
    "corvane-mcp",
    "Building",
    "Setup and troubleshooting guide for connecting projects and agents to the Corvane Model Context Protocol server.",
    [
      "Use this skill when configuring, debugging, or documenting Corvane MCP access for Codex, Claude, local tools, or project-specific agents.",
      "Determine the target client, workspace root, server command or URL, and credential source. Prefer project-local MCP config for repo-specific integrations and never print secret values.",
      "Confirm config file, transport, environment variables, scopes, server name, and list-tools verification. Report exact files changed and how credentials are referenced.",
    ],
  ),
  skill(
    "corvane-skill-obsidian",
    "CorvaneObsidian",
    "corvaneobsidian",
    "Research",
    "Use Obsidian-style Markdown notes as durable project memory, research logs, decisions, and agent handoff context.",
    [
      "Use this skill when organizing knowledge, creating or updating Markdown notes, extracting decisions, building research trails, or preserving project memory for agents.",
      "Prefer small, linkable notes over one large dumping ground. Preserve source context and distinguish facts, decisions, assumptions, and follow-up tasks.",
      "Use clear sections for Summary, Decisions, Evidence, and Open Questions. Avoid storing secrets, private tokens, or unnecessary personal data.",
    ],
  ),
  skill(
    "corvane-skill-research",
    "CorvaneResearch",
    "corvaneresearch",
    "Research",
    "Deep research workflow for sourced investigation, evidence tracking, synthesis, and actionable recommendations.",
    [
      "Use this skill when the task requires external research, source comparison, technical evaluation, vendor assessment, standards lookup, or uncertainty reduction.",
      "Define the research question, decision to support, constraints, and what evidence would change the recommendation. Use primary sources first and verify current facts.",
      "Separate facts, analysis, and recommendation. Include evidence, tradeoffs, assumptions, risks, missing information, and concrete next steps.",
    ],
  ),
];

/** Skills whose title, description or category contains the trimmed, lower-cased search. */
export function searchSkills(skills: readonly BuiltinSkill[], search: string): BuiltinSkill[] {
  const q = search.trim().toLowerCase();
  if (q === "") return [...skills];
  return skills.filter((s) => [s.title, s.description, s.category].some((field) => field.toLowerCase().includes(q)));
}

export type CategoryTone = "red" | "primary" | "blue" | "green" | "amber" | "muted";

export function categoryTone(category: string): CategoryTone {
  switch (category) {
    case "Security":
      return "red";
    case "Building":
      return "primary";
    case "Research":
      return "blue";
    case "Growth":
      return "green";
    case "Workflow":
      return "amber";
    default:
      return "muted";
  }
}

/** What a skill card carries when dragged onto a terminal pane. */
export function skillDragData(skill: BuiltinSkill): { type: string; data: string }[] {
  const payload: SkillDrop = {
    name: skill.name,
    description: skill.description,
    path: skill.relativePath,
    relativePath: skill.relativePath,
    scope: "workspace",
  };
  return [
    { type: SKILL_MIME, data: JSON.stringify(payload) },
    { type: DRAG_TOKEN_MIME, data: dragToken() },
    { type: "text/plain", data: skillPrompt(skill) },
  ];
}

export interface EnabledSkill {
  name: string;
  relativePath: string;
  description: string;
  enabled: boolean;
}

/** The block that lists a workspace's enabled skills for a prompt; empty without any. */
export function enabledSkillsBlock(skills: readonly EnabledSkill[]): string {
  const enabled = skills.filter((s) => s.enabled);
  if (enabled.length === 0) return "";
  return [
    "Enabled skills for this workspace:",
    ...enabled.map((s) => `- ${s.name} (${s.relativePath}): ${s.description}`),
    "Automatically use an enabled skill when it clearly matches the user's request. If the user explicitly names one, read that SKILL.md before continuing.",
  ].join("\n");
}

export interface SkillFileBackend {
  createFolder(path: string): Promise<unknown>;
  writeFile(path: string, content: string): Promise<unknown>;
  /** Fails when `to` exists: an entry already there is never replaced. */
  renamePath(from: string, to: string): Promise<unknown>;
  deletePath(path: string): Promise<unknown>;
  readFile(path: string): Promise<unknown>;
}

/** The built-in skill a dropped skill names, if it is one. */
export function builtinSkillAt(relativePath: string): BuiltinSkill | undefined {
  return BUILTIN_SKILLS.find((s) => s.relativePath === relativePath);
}

/** `relative` (forward slashes) under `root`, with the separator the root uses. */
function joinUnder(root: string, relative: string): string {
  const sep = root.includes("\\") ? "\\" : "/";
  return root.replace(/[\\/]+$/, "") + sep + relative.split("/").join(sep);
}

/**
 * Writes a built-in skill's text into the project at the path its prompt names, so the agent
 * the prompt is typed into can read it. Written once: a file there (the user's own, or an
 * earlier copy) is kept as it is. The text goes to a file of its own first and is then renamed
 * into place by a rename that never replaces, so no moment exists where a user's file could be
 * overwritten. True when the file is there afterwards.
 */
export async function ensureBuiltinSkillFile(projectPath: string, skill: BuiltinSkill, backend: SkillFileBackend): Promise<boolean> {
  const target = joinUnder(projectPath, skill.relativePath);
  const folder = target.slice(0, Math.max(target.lastIndexOf("/"), target.lastIndexOf("\\")));
  await backend.createFolder(folder);
  const temporary = `${folder}${target.includes("\\") ? "\\" : "/"}.SKILL.md.${crypto.randomUUID()}.tmp`;
  await backend.writeFile(temporary, `${skill.content}\n`);
  try {
    await backend.renamePath(temporary, target);
    return true;
  } catch {
    // Most likely the file is there already (then it stays the one read); either way this copy
    // is not wanted.
    await backend.deletePath(temporary).catch(() => {});
    return backend.readFile(target).then(
      () => true,
      () => false,
    );
  }
}
