// The page's two signs, drawn here instead of taken from a font: without an
// emoji font (common on Linux desktops) the emoji render as empty boxes. Each
// keeps its emoji as its accessible name, so assistive technology and the
// accessible names of the buttons that hold one read as before.

import type { JSX } from "preact";

const frame: JSX.CSSProperties = {
  width: "1em",
  height: "1em",
  verticalAlign: "-0.125em",
  flex: "none",
  display: "inline-block",
};

interface SignProps {
  label: string;
  colour?: string;
  children: JSX.Element | JSX.Element[];
}

function Sign({ label, colour, children }: SignProps) {
  return (
    <svg
      role="img"
      aria-label={label}
      viewBox="0 0 16 16"
      style={colour ? { ...frame, color: colour } : frame}
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      {children}
    </svg>
  );
}

/** A closed padlock: immutable copies, Object Lock. */
export function LockSign() {
  return (
    <Sign label="🔒">
      <rect x="3" y="7" width="10" height="7.5" rx="1.5" fill="currentColor" stroke="none" />
      <path d="M5.25 7V5a2.75 2.75 0 0 1 5.5 0v2" />
    </Sign>
  );
}

/** A folder, in front of folder names. */
export function FolderSign() {
  return (
    <Sign label="📁" colour="var(--ds-warn)">
      <path
        d="M1.75 4.25a1 1 0 0 1 1-1h3.1l1.5 1.5h5.9a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1H2.75a1 1 0 0 1-1-1z"
        fill="currentColor"
        fill-opacity="0.25"
      />
    </Sign>
  );
}
