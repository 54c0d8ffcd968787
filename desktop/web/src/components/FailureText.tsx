import { useState } from "preact/hooks";
import { explainFailure } from "../lib/explain";

export interface FailureTextProps {
  /** The failure's text as the service wrote it. */
  text: string;
  /** The colour of the sentence (or of the text itself when it has no explanation). */
  colour?: string;
  fontSize?: number;
}

/**
 * A failure in words the user reads: the plain sentence when the failure is one the user can act
 * on, with the service's own text under "detalles" on demand; otherwise the text itself. Either
 * way long texts (paths, request ids) wrap inside their card instead of running past it.
 */
export function FailureText({ text, colour = "var(--ds-bad)", fontSize = 12 }: FailureTextProps) {
  const [open, setOpen] = useState(false);
  const explained = explainFailure(text);
  const technical = (
    <span class="selectable" data-testid="failure-technical" style={{ overflowWrap: "anywhere" }}>
      {text}
    </span>
  );
  if (!explained) {
    return (
      <div data-testid="failure" style={{ fontSize, color: colour }}>
        {technical}
      </div>
    );
  }
  return (
    <div data-testid="failure" style={{ fontSize }}>
      <span style={{ color: colour }}>{explained.sentence}</span>{" "}
      <button
        type="button"
        class="ghost"
        aria-expanded={open}
        style={{ fontSize: 11, padding: "0 6px", verticalAlign: "baseline" }}
        onClick={() => setOpen(!open)}
      >
        {open ? "ocultar detalles" : "detalles"}
      </button>
      {open ? (
        <div class="num" style={{ fontSize: 11, color: "var(--ds-text-2)", marginTop: 4 }}>
          {technical}
        </div>
      ) : null}
    </div>
  );
}
