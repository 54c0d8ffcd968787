import type { ComponentChildren } from "preact";

/**
 * A window-high column with its content centred both ways (gate, setup,
 * unlock). Content taller than the window scrolls: the centring comes from
 * auto margins, which shrink to nothing instead of pushing the top of the
 * content above the window where it could not be reached.
 */
export function CenteredScreen({ children }: { children?: ComponentChildren }) {
  return (
    <div data-testid="centered-screen" style={{ height: "100%", overflowY: "auto", display: "flex", padding: 24 }}>
      <div
        style={{
          margin: "auto",
          width: "100%",
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          gap: 6,
          textAlign: "center",
          color: "var(--ds-text-2)",
        }}
      >
        {children}
      </div>
    </div>
  );
}
