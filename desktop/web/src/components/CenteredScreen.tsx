import type { ComponentChildren } from "preact";

/** A window-high column with its content centred both ways (gate, setup, unlock). */
export function CenteredScreen({ children }: { children?: ComponentChildren }) {
  return (
    <div
      style={{
        height: "100%",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: 6,
        textAlign: "center",
        padding: 24,
        color: "var(--ds-text-2)",
      }}
    >
      {children}
    </div>
  );
}
