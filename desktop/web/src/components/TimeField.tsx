import { useEffect, useState } from "preact/hooks";
import { parseTime24 } from "../lib/time";

export interface TimeFieldProps {
  id?: string;
  label?: string;
  /** The time as "HH:MM", or "" when the field holds no valid time. */
  value: string;
  onChange: (time: string) => void;
  width?: number;
}

/**
 * A time of day typed on a 24-hour clock. The text is the user's while they
 * type; the owner hears a valid "HH:MM" or "" (so an unfinished or wrong time
 * counts as none), and leaving the field writes a valid time out in full.
 */
export function TimeField({ id, label, value, onChange, width }: TimeFieldProps) {
  const [text, setText] = useState(value);
  // A value set from outside (another preset, a stored job) replaces the text.
  useEffect(() => {
    if ((parseTime24(text) ?? "") !== value) setText(value);
  }, [value]);
  const invalid = text.trim() !== "" && parseTime24(text) === null;
  return (
    <input
      id={id}
      aria-label={label}
      class="num"
      inputMode="numeric"
      placeholder="HH:MM"
      maxLength={5}
      autoComplete="off"
      spellcheck={false}
      aria-invalid={invalid ? true : undefined}
      style={{ width, ...(invalid ? { borderColor: "var(--ds-bad)" } : {}) }}
      value={text}
      onInput={(e) => {
        const typed = e.currentTarget.value;
        setText(typed);
        onChange(parseTime24(typed) ?? "");
      }}
      onBlur={() => {
        const time = parseTime24(text);
        if (time !== null) setText(time);
      }}
    />
  );
}
