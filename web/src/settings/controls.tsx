// The Settings page's control set: buttons, badges, switches, section headers, groups, rows,
// key caps, inline code, empty states and the avatar.
import { Loader2, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";

export function Button(props: {
  variant?: ButtonVariant;
  size?: "sm" | "md";
  icon?: LucideIcon;
  busy?: boolean;
  disabled?: boolean;
  title?: string;
  onClick?(): void;
  children: ReactNode;
}) {
  const { variant = "secondary", size = "sm", icon: Icon, busy = false } = props;
  return (
    <button
      className={`tn-set-btn tn-set-btn-${variant} tn-set-btn-${size}`}
      disabled={props.disabled}
      title={props.title}
      aria-busy={busy || undefined}
      onClick={props.onClick}
    >
      {busy ? <Loader2 size={12} className="tn-spin" aria-hidden /> : Icon ? <Icon size={12} aria-hidden /> : null}
      {props.children}
    </button>
  );
}

export type BadgeTone = "neutral" | "primary" | "info" | "success" | "warning" | "danger";

export function Badge({ tone = "neutral", dot = false, children }: { tone?: BadgeTone; dot?: boolean; children: ReactNode }) {
  return (
    <span className={`tn-set-badge tn-set-badge-${tone}`} data-tone={tone}>
      {dot && <span className="tn-set-dot" aria-hidden />}
      {children}
    </span>
  );
}

export function Switch({ on, label, disabled, onChange }: { on: boolean; label: string; disabled?: boolean; onChange(next: boolean): void }) {
  return (
    <button
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      className={`tn-set-switch${on ? " tn-set-switch-on" : ""}`}
      onClick={() => onChange(!on)}
    >
      <span className="tn-set-switch-knob" />
    </button>
  );
}

export function SectionHeader({ icon: Icon, eyebrow, title, text, extra }: { icon?: LucideIcon; eyebrow?: string; title: string; text: string; extra?: ReactNode }) {
  return (
    <header className="tn-set-header">
      {Icon && <Icon size={18} aria-hidden />}
      <div className="tn-set-header-text">
        {eyebrow && <div className="tn-set-eyebrow">{eyebrow}</div>}
        <h2>{title}</h2>
        <p>{text}</p>
      </div>
      {extra}
    </header>
  );
}

export function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="tn-set-group" aria-label={title}>
      <h3>{title}</h3>
      <div className="tn-set-rows">{children}</div>
    </section>
  );
}

export function Row(props: { title: ReactNode; text?: ReactNode; extra?: ReactNode; control?: ReactNode; top?: boolean; current?: boolean }) {
  return (
    <div className={`tn-set-row${props.top ? " tn-set-row-top" : ""}${props.current ? " tn-set-row-current" : ""}`}>
      <div className="tn-set-row-main">
        <div className="tn-set-row-title">{props.title}</div>
        {props.text !== undefined && <div className="tn-set-row-text">{props.text}</div>}
        {props.extra}
      </div>
      {props.control !== undefined && <div className="tn-set-row-control">{props.control}</div>}
    </div>
  );
}

export function Keys({ keys }: { keys: readonly string[] }) {
  return (
    <span className="tn-set-keys">
      {keys.map((k, i) => (
        <kbd key={i} className="tn-set-key">
          {k}
        </kbd>
      ))}
    </span>
  );
}

export function Code({ children }: { children: ReactNode }) {
  return <code className="tn-set-code">{children}</code>;
}

export function Empty({ icon: Icon, title, text }: { icon?: LucideIcon; title: string; text: string }) {
  return (
    <div className="tn-set-empty">
      {Icon && <Icon size={20} aria-hidden />}
      <div className="tn-set-empty-title">{title}</div>
      <div className="tn-set-row-text">{text}</div>
    </div>
  );
}

export function Avatar({ letter }: { letter: string }) {
  return (
    <span className="tn-set-avatar" aria-hidden>
      {letter}
    </span>
  );
}

export type Message = { tone: "success" | "error"; text: string } | undefined;

/** What the sections may do to the page: show a message, read and replace the working copy. */
export interface PageOps<S> {
  working: S;
  setWorking(next: S): void;
  showMessage(message: Message): void;
}
