import type { ReactNode } from "react";

// The pieces every settings section is drawn with.

export function SectionHeader({ title, description }: { title: string; description?: string }) {
  return (
    <header className="set-section-head">
      <h3>{title}</h3>
      {description && <p className="set-hint">{description}</p>}
    </header>
  );
}

/** A label and a hint on the left, the control on the right. */
export function SettingRow({
  label,
  hint,
  htmlFor,
  children,
}: {
  label: string;
  hint?: string;
  /** The control's id, when the label should name it. */
  htmlFor?: string;
  children: ReactNode;
}) {
  return (
    <div className="set-row">
      <div className="set-row-text">
        {htmlFor ? (
          <label className="set-label" htmlFor={htmlFor}>
            {label}
          </label>
        ) : (
          <span className="set-label">{label}</span>
        )}
        {hint && <p className="set-hint">{hint}</p>}
      </div>
      <div className="set-row-control">{children}</div>
    </div>
  );
}

/** An on/off button; a click sends the opposite state. */
export function Switch({ checked, label, onChange }: { checked: boolean; label: string; onChange: (on: boolean) => void }) {
  return (
    <button type="button" className="switch" aria-pressed={checked} aria-label={label} onClick={() => onChange(!checked)}>
      <span className="switch-thumb" aria-hidden />
    </button>
  );
}
