// Small layout pieces shared by the editor's steps and destination forms.

import type { ComponentChildren, JSX } from "preact";
import { useId } from "preact/hooks";

export const stepHeading: JSX.CSSProperties = { fontSize: 18, fontWeight: 650, marginBottom: 6 };
export const stepIntro: JSX.CSSProperties = { fontSize: 13, color: "var(--ds-text-2)", marginBottom: 16 };
export const note: JSX.CSSProperties = { fontSize: 12, color: "var(--ds-text-3)", marginTop: 6 };
export const errorLine: JSX.CSSProperties = { fontSize: 12, color: "var(--ds-bad)", marginTop: 12 };
export const ellipsis: JSX.CSSProperties = { whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis", minWidth: 0 };

/** Two columns of fields; `wide` children span both. */
export function Grid2({ children }: { children?: ComponentChildren }) {
  return <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: "12px 16px" }}>{children}</div>;
}

export interface FieldProps {
  label: string;
  value: string;
  onInput: (value: string) => void;
  type?: "text" | "password" | "number";
  placeholder?: string;
  wide?: boolean;
  min?: number;
  numeric?: boolean;
  invalid?: string;
}

/** A labelled input; `invalid` shows under it in the bad colour and marks it for assistive technology. */
export function Field({ label, value, onInput, type = "text", placeholder, wide, min, numeric, invalid }: FieldProps) {
  const id = useId();
  return (
    <div style={wide ? { gridColumn: "1 / -1" } : undefined}>
      <label for={id}>{label}</label>
      <input
        id={id}
        type={type}
        value={value}
        min={min}
        inputMode={numeric ? "numeric" : undefined}
        placeholder={placeholder}
        autoComplete="off"
        spellcheck={false}
        aria-invalid={invalid ? true : undefined}
        onInput={(e) => onInput(e.currentTarget.value)}
      />
      {invalid ? <div style={{ fontSize: 12, color: "var(--ds-bad)", marginTop: 4 }}>{invalid}</div> : null}
    </div>
  );
}
