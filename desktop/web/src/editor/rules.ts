// Pure rules of the job editor: the configuration it sends, the id of a new
// job, the exclusion box and the summary sentence.

import type { Config, DestConfig, EditorDest, Schedule } from "./records";
import { describeSchedule, joinList, type ScheduleSummary } from "./schedule/rules";

/** Folders that tools rebuild by themselves and that would multiply a copy's size. */
export const REGENERABLE_EXCLUDES = [
  "node_modules",
  "target",
  "dist",
  "build",
  ".next",
  ".turbo",
  ".venv",
  "venv",
  "__pycache__",
  ".cache",
  "DerivedData",
  "Pods",
  ".gradle",
  "*.tmp",
] as const;

/**
 * What the regenerable box leaves out, as the user reads it: the names (any file or folder so
 * named, at any depth) and the endings of the file patterns ("*.tmp" -> ".tmp").
 */
export function regenerableParts(): { names: string[]; endings: string[] } {
  const names: string[] = [];
  const endings: string[] = [];
  for (const p of REGENERABLE_EXCLUDES) {
    if (p.startsWith("*")) endings.push(p.slice(1));
    else names.push(p);
  }
  return { names, endings };
}

/** "Sin copiar: node_modules, *.iso y Descargas.", or "" without exclusions. */
export function exclusionsLine(excludes: readonly string[]): string {
  return excludes.length > 0 ? `Sin copiar: ${joinList([...excludes])}.` : "";
}

/** What the editor changes in a job. */
export interface JobEdits {
  root: string;
  destinations: DestConfig[];
  schedule: Schedule;
  excludes: string[];
}

/**
 * The configuration to send: the stored one with the four edited members
 * replaced, every other member as it was read. Empty exclusions are left out.
 */
export function mergeJobConfig(stored: Config | null | undefined, edits: JobEdits): Config {
  const config: Config = { ...(stored ?? {}), root: edits.root, destinations: edits.destinations, schedule: edits.schedule };
  if (edits.excludes.length > 0) {
    config.excludes = edits.excludes;
  } else {
    delete config.excludes;
  }
  return config;
}

/** The parts of a folder path split at both separators, empty ones dropped. */
function pathParts(folder: string): string[] {
  return folder.split(/[/\\]/).filter((part) => part !== "");
}

/** A new job's id: its folder's last name in lower case ("D:\Trabajo\Documentos" -> "documentos"). */
export function jobIdFromFolder(folder: string): string {
  const parts = pathParts(folder);
  return (parts[parts.length - 1] ?? "copia").toLowerCase();
}

/**
 * The service replaces a job of the same id without asking, so a new job
 * never takes an id in use: "fotos", then "fotos-2", "fotos-3"...
 */
export function freeJobId(wanted: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  if (!used.has(wanted)) return wanted;
  for (let n = 2; ; n++) {
    const candidate = `${wanted}-${n}`;
    if (!used.has(candidate)) return candidate;
  }
}

/** The exclusion box and the own exclusions for stored patterns. */
export function splitExcludes(stored: readonly string[] | null | undefined): { regenerables: boolean; propias: string[] } {
  const patterns = stored ?? [];
  const regenerables = REGENERABLE_EXCLUDES.every((p) => patterns.includes(p));
  const propias = regenerables
    ? patterns.filter((p) => !(REGENERABLE_EXCLUDES as readonly string[]).includes(p))
    : [...patterns];
  return { regenerables, propias };
}

/** The patterns to send: the regenerable ones first when the box is ticked. */
export function joinExcludes(regenerables: boolean, propias: readonly string[]): string[] {
  return [...(regenerables ? REGENERABLE_EXCLUDES : []), ...propias];
}

/** The destinations as the service takes them: without the editor's check results. */
export function withoutProbed(dests: readonly EditorDest[]): DestConfig[] {
  return dests.map(({ probed: _probed, ...dest }) => dest);
}

/** How the summary names a destination. */
export function summaryName(dest: DestConfig): string {
  return dest.id || dest.path || dest.bucket || dest.host || dest.type;
}

export interface JobSummary extends ScheduleSummary {
  root: string;
  destinations: { name: string; immutable?: boolean }[];
}

/** "Copiaré Documentos cada día a las 22:00 a USB (inmutable) y Wasabi." */
export function summarizeJob(s: JobSummary): string {
  const parts = pathParts(s.root);
  const folder = parts[parts.length - 1] ?? s.root;
  const dests = s.destinations.map((d) => (d.immutable ? `${d.name} (inmutable)` : d.name));
  const where = dests.length > 0 ? joinList(dests) : "ningún destino";
  return `Copiaré ${folder} ${describeSchedule(s)} a ${where}.`;
}
