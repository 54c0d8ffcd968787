import { explainFailure } from "../lib/explain";
import { formatCount, formatSize, plural } from "../lib/format";
import type { RunDetail, RunRow, SkipEntry, SkipSummary } from "../service/types";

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

/**
 * "12.345 elementos (1234 ficheros sin cambios) · 1,5 MB subidos", for a finished run with counts.
 * The point's count takes in folders and links as well as files; the unchanged ones are files only.
 */
export function countsLine(run: RunRow): string | null {
  const detail = run.detail;
  if (!detail || run.status === "running" || !hasCounts(detail)) return null;
  const entries = plural(detail.files ?? 0, "elemento", "elementos");
  const reused = plural(detail.filesReused ?? 0, "fichero sin cambios", "ficheros sin cambios");
  return `${entries} (${reused}) · ${formatSize(detail.bytesUploaded ?? 0)} subidos`;
}

const SKIP_KINDS: ReadonlyArray<[keyof SkipSummary, string, string]> = [
  ["permission", "sin permiso", "sin permiso"],
  ["missing", "desaparecido", "desaparecidos"],
  ["busy", "en uso", "en uso"],
  ["other", "otro", "otros"],
];

/** "Saltados: 3 sin permiso · 1 en uso", or null when nothing was skipped. */
export function skippedLine(skipped: SkipSummary | undefined): string | null {
  if (!skipped) return null;
  const parts: string[] = [];
  for (const [key, one, many] of SKIP_KINDS) {
    const n = skipped[key] ?? 0;
    if (n > 0) parts.push(plural(n, one, many));
  }
  return parts.length > 0 ? `Saltados: ${parts.join(" · ")}` : null;
}

const SKIP_REASONS: Record<string, string> = {
  permission: "sin permiso para leerlo",
  missing: "desapareció mientras se copiaba",
  busy: "en uso por otro programa",
};

function skipWhy(s: SkipEntry): string {
  return SKIP_REASONS[s.reason] ?? (s.err || "motivo desconocido");
}

/**
 * Which paths a run left out, each with why ("media/usb — punto de montaje…"), and "y 3 más" when
 * it named fewer; nothing for a run that named none (one recorded before runs named them).
 */
export function skippedPaths(detail: RunDetail): { lines: string[]; more: string } {
  const named = detail.skippedPaths ?? [];
  if (named.length === 0) return { lines: [], more: "" };
  const lines = named.map((s) => `${s.path === "." ? "la carpeta de la copia" : s.path} — ${skipWhy(s)}`);
  const left = (detail.skipped?.total ?? named.length) - named.length;
  return { lines, more: left > 0 ? `y ${formatCount(left)} más` : "" };
}

/** A destination's line: who, then its failure's text, shown in words where it can be. */
export interface DestinationLine {
  title: string;
  error: string;
}

/**
 * The destinations this run's point did not reach. A full one says so: the next copy fills it
 * only once there is room.
 */
export function degradedLines(detail: RunDetail): DestinationLine[] {
  return (detail.destinations ?? [])
    .filter((d) => d.degraded)
    .map((d) => ({
      title:
        explainFailure(d.error)?.kind === "disk-full"
          ? `Destino ${d.id} lleno: esta copia no se guardó en él (la próxima lo completará cuando tenga sitio):`
          : `Destino ${d.id}: esta copia no se guardó en él (la próxima lo intentará de nuevo):`,
      error: d.error ?? "",
    }));
}

/** Destinations that stayed in the run but reported a problem (a point left locked short, for one). */
export function destinationWarningLines(detail: RunDetail): DestinationLine[] {
  return (detail.destinations ?? [])
    .filter((d) => !d.degraded && d.error)
    .map((d) => ({ title: `Destino ${d.id}:`, error: d.error ?? "" }));
}

/** What a run whose point was saved before the service stopped says, as a sentence; null for any other run. */
export function interruptedLine(detail: RunDetail): string | null {
  const text = detail.interrupted;
  if (!text) return null;
  return `${text.charAt(0).toUpperCase()}${text.slice(1)}.`;
}

export function scrubErrorLine(detail: RunDetail): string | null {
  if (!detail.scrubError) return null;
  return `No se pudo verificar esta copia: ${detail.scrubError}. La copia se hizo; lo que no se ha podido comprobar es que se restaure.`;
}
