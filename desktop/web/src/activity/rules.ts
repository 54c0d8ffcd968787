import { formatCount, formatSize } from "../lib/format";
import type { RunDetail, RunRow, SkipSummary } from "../service/types";

export type ChipTone = "ok" | "warn" | "bad" | "brand";

export interface Chip {
  tone: ChipTone;
  label: string;
}

export function statusChip(status: string): Chip {
  switch (status) {
    case "ok":
      return { tone: "ok", label: "correcta" };
    case "partial":
      return { tone: "warn", label: "con avisos" };
    case "running":
      return { tone: "brand", label: "en curso" };
    case "cancelled":
      return { tone: "warn", label: "cancelada" };
    default:
      return { tone: "bad", label: "fallida" };
  }
}

/** The status chip, then "reanudada" and "verificada" when they apply. */
export function runChips(run: RunRow): Chip[] {
  const chips = [statusChip(run.status)];
  if (run.detail?.resumed === true) chips.push({ tone: "brand", label: "reanudada" });
  if (run.detail?.scrub != null) chips.push({ tone: "ok", label: "verificada" });
  return chips;
}

/** Whether a detail carries a job result's counts (a failed run's holds only its error). */
function hasCounts(detail: RunDetail): boolean {
  return detail.files !== undefined || detail.filesReused !== undefined || detail.bytesUploaded !== undefined;
}

/** "12.345 ficheros (1234 sin cambios) · 1,5 MB subidos", for a finished run with counts. */
export function countsLine(run: RunRow): string | null {
  const detail = run.detail;
  if (!detail || run.status === "running" || !hasCounts(detail)) return null;
  const files = formatCount(detail.files ?? 0);
  const reused = formatCount(detail.filesReused ?? 0);
  return `${files} ficheros (${reused} sin cambios) · ${formatSize(detail.bytesUploaded ?? 0)} subidos`;
}

const SKIP_KINDS: ReadonlyArray<[keyof SkipSummary, string]> = [
  ["permission", "sin permiso"],
  ["missing", "desaparecidos"],
  ["busy", "en uso"],
  ["other", "otros"],
];

/** "Saltados: 3 sin permiso · 1 en uso", or null when nothing was skipped. */
export function skippedLine(skipped: SkipSummary | undefined): string | null {
  if (!skipped) return null;
  const parts: string[] = [];
  for (const [key, label] of SKIP_KINDS) {
    const n = skipped[key] ?? 0;
    if (n > 0) parts.push(`${formatCount(n)} ${label}`);
  }
  return parts.length > 0 ? `Saltados: ${parts.join(" · ")}` : null;
}

export function degradedLines(detail: RunDetail): string[] {
  return (detail.destinations ?? [])
    .filter((d) => d.degraded)
    .map((d) => `Destino ${d.id} caído: ${d.error ?? ""} (se rellenará en la próxima copia)`);
}

/** Destinations that stayed in the run but reported a problem (a point left locked short, for one). */
export function destinationWarningLines(detail: RunDetail): string[] {
  return (detail.destinations ?? [])
    .filter((d) => !d.degraded && d.error)
    .map((d) => `Destino ${d.id}: ${d.error}`);
}

export function scrubErrorLine(detail: RunDetail): string | null {
  if (!detail.scrubError) return null;
  return `No se pudo verificar esta copia: ${detail.scrubError}. La copia se hizo; lo que no se ha podido comprobar es que se restaure.`;
}
