export interface AlertCardProps {
  titulo: string;
  detalle?: string;
  tono?: "bad" | "warn";
}

export function AlertCard({ titulo, detalle, tono = "bad" }: AlertCardProps) {
  const colour = tono === "bad" ? "var(--ds-bad)" : "var(--ds-warn)";
  return (
    <div role="alert" class="card" style={{ padding: "12px 16px", marginBottom: 16, borderColor: colour }}>
      <div style={{ fontSize: 13, fontWeight: 600, color: colour }}>{titulo}</div>
      {detalle ? <div style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 4, overflowWrap: "anywhere" }}>{detalle}</div> : null}
    </div>
  );
}
