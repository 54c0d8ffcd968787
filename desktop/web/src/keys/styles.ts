import type { JSX } from "preact";

/** The left-aligned card that holds a key screen's form. */
export function keyCard(width: number): JSX.CSSProperties {
  return { width, maxWidth: "100%", padding: 28, textAlign: "left", color: "var(--ds-text)" };
}

export const keyHeading: JSX.CSSProperties = { fontSize: 18, marginBottom: 6 };
export const keyIntro: JSX.CSSProperties = { fontSize: 13, color: "var(--ds-text-2)", marginBottom: 18 };
export const errorLine: JSX.CSSProperties = { fontSize: 12, color: "var(--ds-bad)", marginTop: 10 };
export const fullWidth: JSX.CSSProperties = { width: "100%", marginTop: 16 };

/** Length in characters as the user sees them, not UTF-16 units. */
export function charCount(text: string): number {
  return [...text].length;
}

/** The passphrase field and its buttons: a generated passphrase takes a whole line and the buttons go under it. */
export const passphraseRow: JSX.CSSProperties = { display: "flex", flexWrap: "wrap", gap: 8, alignItems: "center", justifyContent: "flex-end" };
export function passphraseCell(generated: boolean): JSX.CSSProperties {
  return { flex: generated ? "1 1 100%" : "1 1 0", minWidth: 0 };
}
