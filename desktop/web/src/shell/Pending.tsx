// Stand-in for the job editor, which is built separately; MainShell replaces it
// with the real editor.

export function PendingEditor({ onClose }: { onClose: () => void }) {
  return (
    <div
      role="dialog"
      aria-modal="true"
      style={{
        position: "fixed",
        inset: 0,
        background: "oklch(0.1 0.01 272 / 0.45)",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
      }}
    >
      <div class="card" style={{ width: 780, maxWidth: "92%", maxHeight: "92%", overflow: "auto", padding: 28 }}>
        <p style={{ color: "var(--ds-text-2)", marginBottom: 16 }}>
          El editor de copias todavía no está disponible en esta versión.
        </p>
        <button type="button" onClick={onClose}>
          Cerrar
        </button>
      </div>
    </div>
  );
}
