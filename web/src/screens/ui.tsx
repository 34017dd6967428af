// Small display pieces the screens share: badges in the named tones, panel sections, empty states.
import type { ReactNode } from "react";

export type Tone = "neutral" | "blue" | "green" | "red" | "amber";

export function Badge({ tone = "neutral", children, title }: { tone?: Tone; children: ReactNode; title?: string }) {
  return (
    <span className={`tn-badge tn-badge-${tone}`} data-tone={tone} title={title}>
      {children}
    </span>
  );
}

export function Section({ title, actions, children, className }: { title?: ReactNode; actions?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={`tn-section${className ? ` ${className}` : ""}`}>
      {(title !== undefined || actions !== undefined) && (
        <div className="tn-section-head">
          <div className="tn-section-title">{title}</div>
          {actions && <div className="tn-section-actions">{actions}</div>}
        </div>
      )}
      {children}
    </section>
  );
}

export function EmptyState({ title, line }: { title: string; line: string }) {
  return (
    <div className="tn-empty">
      <div className="tn-empty-title">{title}</div>
      <div className="tn-empty-line">{line}</div>
    </div>
  );
}
