// Stand-ins for the restore and settings views and the job editor, which are
// built separately; each is replaced by its real component in MainShell.

export function PendingView({ titulo }: { titulo: string }) {
  return (
    <div style={{ maxWidth: 760 }}>
      <h1 style={{ fontSize: 20, fontWeight: 650, marginBottom: 12 }}>{titulo}</h1>
      <p style={{ color: "var(--ds-text-2)" }}>Esta sección todavía no está disponible en esta versión.</p>
    </div>
  );
}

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
