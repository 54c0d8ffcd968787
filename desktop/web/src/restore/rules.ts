import { formatCount, formatSize, percentOf, plural } from "../lib/format";
import { encodeSegment } from "../service/client";
import type { NotRestored, RestoreState } from "../service/types";
import type { Point, RestoreCheck } from "./types";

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

/**
 * "1234 elementos · 1,5 MB", then " · 3 saltados" when the point skipped any. A point counts its
 * folders and links with its files, so the count is of elements, as a file manager says.
 */
export function pointCounts(point: Point): string {
  const skipped = point.skipped > 0 ? ` · ${plural(point.skipped, "saltado", "saltados")}` : "";
  return `${plural(point.files, "elemento", "elementos")} · ${formatSize(point.bytes)}${skipped}`;
}

/**
 * Where a point is held, when that is not everywhere the others are: "solo en usb" for a point
 * that some destination of the listing lacks (a copy lost, or a run that did not reach it);
 * empty otherwise, so that a listing of whole copies says nothing.
 */
export function pointPlaces(point: Point, points: Point[]): string {
  const held = placesOf(point);
  if (held.length === 0) return "";
  const everywhere = new Set(points.flatMap(placesOf));
  return held.length < everywhere.size ? `solo en ${held.join(", ")}` : "";
}

/** Where a point is found: checked there, or not checked yet. */
function placesOf(point: Point): string[] {
  return [...(point.destinations ?? []), ...(point.unverified ?? [])];
}

/**
 * The counts of a running restore: the files written, and the bytes of the total with the share
 * when the total is known. The service's file total counts folders and links as well, which the
 * files written never do, so the two are not set against each other.
 */
export function restoreCounts(r: RestoreState): string {
  const p = r.progress;
  const files = plural(p.filesDone, "fichero", "ficheros");
  if (p.bytesTotal <= 0) return `${files} · ${formatSize(p.bytesDone)}`;
  return `${files} · ${formatSize(p.bytesDone)} de ${formatSize(p.bytesTotal)} · ${percentOf(p.bytesDone, p.bytesTotal)} %`;
}

export function restoreDoneChip(r: RestoreState): string {
  return `Restauración terminada en ${r.out} · ${plural(r.progress.filesDone, "fichero", "ficheros")}`;
}

// Why a restore leaves an entry out or an attribute behind, as the service names it.
const entryReasons: Record<string, string> = {
  device: "dispositivos: nunca se crean",
};
const attrReasons: Record<string, string> = {
  "needs-root": "hace falta restaurar como root",
  "owner-differs": "el fichero no quedó con su dueño original",
  privileged: "atributo reservado al sistema: no se restaura",
  refused: "el sistema de archivos de destino no lo admite",
};

/** The reason of the files whose data no destination gives whole; they are listed by name. */
const damaged = "damaged";
/** The reason of the files no destination gave whole while one did not answer: listed by name too. */
const unreachable = "unreachable";

/**
 * What a restore did not give back, one line per reason of the entries it did not make ("2 sin
 * restaurar · dispositivos: nunca se crean") and per attribute and reason ("security.capability
 * sin restaurar en 2 (bin/ping…) · hace falta restaurar como root"). Files left out as damaged
 * are not among them: `damagedFiles` names each.
 */
export function restoreShortfalls(r: RestoreState): string[] {
  const lines = Object.entries(r.notRestoredCounts ?? {})
    .filter(([reason]) => reason !== damaged && reason !== unreachable)
    .map(([reason, n]) => `${formatCount(n)} sin restaurar · ${entryReasons[reason] ?? reason}`);
  for (const a of r.attrsNotRestored ?? []) {
    const where = a.count > 1 ? `${formatCount(a.count)} (${a.first}…)` : a.first;
    lines.push(`${a.attr} sin restaurar en ${where} · ${attrReasons[a.reason] ?? a.reason}`);
  }
  return lines;
}

export interface DamagedFiles {
  heading: string;
  /** The ones the service named (the first ones it met), each with the chunk that failed. */
  files: NotRestored[];
  /** "y 12 más" when the service counted more than it named; else empty. */
  more: string;
}

/** The files a restore left out because no destination gives their data whole; null when none. */
export function damagedFiles(r: RestoreState): DamagedFiles | null {
  return filesLeftOut(r, damaged, "sus datos no se pueden leer de ningún destino");
}

/**
 * The files a restore left out because a destination did not answer while no other gave their
 * data whole: they may be whole there, and a later restore may give them back. Null when none.
 */
export function unansweredFiles(r: RestoreState): DamagedFiles | null {
  return filesLeftOut(r, unreachable, "un destino no respondió; vuelve a intentarlo más tarde");
}

function filesLeftOut(r: RestoreState, reason: string, why: string): DamagedFiles | null {
  const count = r.notRestoredCounts?.[reason] ?? 0;
  if (count <= 0) return null;
  const files = (r.notRestored ?? []).filter((n) => n.reason === reason);
  const heading = `${plural(count, "fichero", "ficheros")} sin restaurar: ${why}`;
  const more = count > files.length ? `y ${formatCount(count - files.length)} más` : "";
  return { heading, files, more };
}

export interface RestoreEndCard {
  tone: "warn" | "bad";
  title: string;
  /** What follows the restore's error: what it means for what was written. */
  tail: string;
}

// The service's failure of a restore that wrote everything but the files it could not read.
const leftOutOnly =
  /^restore: \d+ (fichero no se pudo|ficheros no se pudieron) restaurar porque (sus datos no se pueden leer de ningún destino|un destino no respondió)/;

/** The card of a restore that ended without success: cancelled, failed, or any status not known. */
export function restoreEndCard(r: RestoreState): RestoreEndCard {
  if (r.status === "cancelled") return { tone: "warn", title: "Restauración cancelada", tail: "" };
  // Ended only by the files it could not read: everything else is in place, and running it again
  // gives nothing more.
  if (r.status === "error" && leftOutOnly.test(r.error ?? "")) {
    if ((r.notRestoredCounts?.[unreachable] ?? 0) > 0) {
      return {
        tone: "bad",
        title: "La restauración NO se completó",
        tail: "Todo lo demás se restauró. Un destino no respondió: vuelve a lanzarla más tarde y puede que recupere los ficheros de la lista.",
      };
    }
    return {
      tone: "bad",
      title: "La restauración NO se completó",
      tail: "Todo lo demás se restauró; volver a lanzarla no recupera los ficheros de la lista.",
    };
  }
  return {
    tone: "bad",
    title: "La restauración NO se completó",
    tail: "Lo que haya en el destino está incompleto: vuelve a lanzarla.",
  };
}

/** What the page asks before a restore that would replace files in the folder picked. */
export interface ReplaceQuestion {
  heading: string;
  /** What replacing costs: the files changed since the point, whose changes would be lost. */
  detail: string;
  /** "y 3 más" when the service named fewer files than it counted; else empty. */
  more: string;
  /** The button that replaces: it names the count. */
  replace: string;
}

export function replaceQuestion(check: RestoreCheck): ReplaceQuestion {
  const n = check.existing;
  const heading =
    n === 1
      ? "La carpeta elegida ya tiene 1 de los ficheros que vas a restaurar"
      : `La carpeta elegida ya tiene ${formatCount(n)} de los ficheros que vas a restaurar`;
  let detail: string;
  if (check.newer === 0) {
    detail = n === 1 ? "No ha cambiado después de esta copia." : "Ninguno ha cambiado después de esta copia.";
  } else if (check.newer === n) {
    detail =
      n === 1
        ? "Ha cambiado después de esta copia: si lo sustituyes, esos cambios se pierden."
        : "Todos han cambiado después de esta copia: si los sustituyes, esos cambios se pierden.";
  } else {
    detail =
      check.newer === 1
        ? "1 de ellos ha cambiado después de esta copia: si lo sustituyes, esos cambios se pierden."
        : `${formatCount(check.newer)} de ellos han cambiado después de esta copia: si los sustituyes, esos cambios se pierden.`;
  }
  const named = check.names?.length ?? 0;
  return {
    heading,
    detail,
    more: n > named ? `y ${formatCount(n - named)} más` : "",
    replace: n === 1 ? "Sustituir el fichero" : `Sustituir los ${formatCount(n)} ficheros`,
  };
}

export const pointsPath = (job: string) => `/v1/points?job=${encodeSegment(job)}`;

export const browsePath = (job: string, point: string, dir: string) =>
  `/v1/browse?job=${encodeSegment(job)}&point=${encodeSegment(point)}&dir=${encodeSegment(dir)}`;

export const cancelRestorePath = (job: string) => `/v1/restore/${encodeSegment(job)}/cancel`;
