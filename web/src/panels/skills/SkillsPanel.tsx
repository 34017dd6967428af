// The skills panel: the built-in catalogue, searched, previewed, copied, or dragged onto a
// terminal pane as a prompt.
import { ArrowLeft, Copy, Lock, Plus, Search } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { commands } from "../../bridge/invoke";
import { BUILTIN_SKILLS, categoryTone, searchSkills, skillDragData, type BuiltinSkill } from "./catalog";

export const COPIED_MS = 1800;

function CategoryPill({ category }: { category: string }) {
  return (
    <span className={`tn-skill-pill tn-skill-pill-${categoryTone(category)}`} data-tone={categoryTone(category)}>
      {category}
    </span>
  );
}

function LockMark() {
  return (
    <span className="tn-skill-lock" title="Built-in skill (read-only)" aria-label="Built-in">
      <Lock size={11} aria-hidden />
    </span>
  );
}

export function SkillsPanel() {
  const [search, setSearch] = useState("");
  const [preview, setPreview] = useState<BuiltinSkill | undefined>();
  if (preview) return <SkillPreview skill={preview} onBack={() => setPreview(undefined)} />;
  const matches = searchSkills(BUILTIN_SKILLS, search);
  return (
    <div className="tn-skills">
      <div className="tn-skills-head">
        <span className="tn-skills-title">
          Skills <span className="tn-badge tn-badge-neutral">{BUILTIN_SKILLS.length}</span>
        </span>
        <button className="tn-btn" title="Open CorvaneSkills screen">
          <Plus size={12} /> New
        </button>
      </div>
      <div className="tn-skills-search">
        <Search size={13} aria-hidden />
        <input className="tn-input" placeholder="Search skills" aria-label="Search skills" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <div className="tn-muted tn-skills-hint">Drag a skill onto a terminal to paste it. Click to preview.</div>
      {matches.length === 0 ? (
        <div className="tn-muted tn-skills-none">No skills match your search.</div>
      ) : (
        <div className="tn-skills-group">
          <div className="tn-skills-group-head">
            <span>Corvane</span> <span className="tn-badge tn-badge-neutral">{matches.length}</span> <span className="tn-muted">Built-in</span>
          </div>
          {matches.map((s) => (
            <button
              key={s.id}
              className="tn-skill-card"
              data-skill-id={s.id}
              title={`Drag onto a terminal to paste · ${s.title}`}
              draggable
              onDragStart={(e) => {
                e.dataTransfer.effectAllowed = "copy";
                for (const { type, data } of skillDragData(s)) e.dataTransfer.setData(type, data);
              }}
              onClick={() => setPreview(s)}
            >
              <span className="tn-skill-card-title">
                {s.title} {s.source === "builtin" && <LockMark />}
              </span>
              <span className="tn-skill-card-text">{s.description}</span>
              <CategoryPill category={s.category} />
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function SkillPreview({ skill, onBack }: { skill: BuiltinSkill; onBack(): void }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = () => {
    commands.writeClipboardText(skill.content).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };

  return (
    <div className="tn-skills tn-skill-preview">
      <div className="tn-skills-head">
        <button className="tn-icon-btn" aria-label="Back to skills list" title="Back to skills list" onClick={onBack}>
          <ArrowLeft size={14} />
        </button>
        <span className="tn-skills-title">
          {skill.title} <LockMark />
        </span>
        <button className="tn-btn" onClick={copy}>
          <Copy size={12} /> {copied ? "Copied" : "Copy"}
        </button>
      </div>
      <CategoryPill category={skill.category} />
      <p className="tn-skill-card-text">{skill.description}</p>
      <pre className="tn-skill-content">{skill.content}</pre>
    </div>
  );
}
