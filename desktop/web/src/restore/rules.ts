import { formatCount, formatSize, percentOf } from "../lib/format";
import { encodeSegment } from "../service/client";
import type { RestoreState } from "../service/types";
import type { Point } from "./types";

// Folder paths inside a point: "" at the top, else the names joined with "/",
// with no "/" at either end.

/** The folder above `path`: the path without its last name ("" above a top-level folder). */
export function parentPath(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

export function childPath(path: string, name: string): string {
  return path === "" ? name : `${path}/${name}`;
}

/** The path as the folder card shows it: "/" at the top, "/docs/2024" below. */
export function shownPath(path: string): string {
  return `/${path}`;
}

export function restoreButtonLabel(path: string): string {
  return `Restaurar ${path === "" ? "todo" : "esta carpeta"}…`;
}

/** "1234 ficheros · 1,5 MB", then " · 3 saltados" when the point skipped any. */
export function pointCounts(point: Point): string {
  const skipped = point.skipped > 0 ? ` · ${point.skipped} saltados` : "";
  return `${formatCount(point.files)} ficheros · ${formatSize(point.bytes)}${skipped}`;
}

/** The counts of a running restore; no " de " part without a file total, no percentage without a byte total. */
export function restoreCounts(r: RestoreState): string {
  const p = r.progress;
  const total = p.filesTotal > 0 ? ` de ${formatCount(p.filesTotal)}` : "";
  const share = p.bytesTotal > 0 ? ` · ${percentOf(p.bytesDone, p.bytesTotal)} %` : "";
  return `${formatCount(p.filesDone)}${total} ficheros · ${formatSize(p.bytesDone)}${share}`;
}

export function restoreDoneChip(r: RestoreState): string {
  return `Restauración terminada en ${r.out} · ${formatCount(r.progress.filesDone)} ficheros`;
}

export interface RestoreEndCard {
  tone: "warn" | "bad";
  title: string;
  detail: string;
}

/** The card of a restore that ended without success: cancelled, failed, or any status not known. */
export function restoreEndCard(r: RestoreState): RestoreEndCard {
  if (r.status === "cancelled") return { tone: "warn", title: "Restauración cancelada", detail: r.error ?? "" };
  return {
    tone: "bad",
    title: "La restauración NO se completó",
    detail: `${r.error ?? ""} — lo que haya en el destino está incompleto: vuelve a lanzarla.`,
  };
}

export const pointsPath = (job: string) => `/v1/points?job=${encodeSegment(job)}`;

export const browsePath = (job: string, point: string, dir: string) =>
  `/v1/browse?job=${encodeSegment(job)}&point=${encodeSegment(point)}&dir=${encodeSegment(dir)}`;

export const cancelRestorePath = (job: string) => `/v1/restore/${encodeSegment(job)}/cancel`;
