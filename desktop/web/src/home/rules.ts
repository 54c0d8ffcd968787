import { explainFailure } from "../lib/explain";
import { formatRelativeTime, formatSize, percentOf, plural, type TimeValue } from "../lib/format";
import { UNSET_TIME, type JobStatus, type Progress, type RunRow } from "../service/types";

/** A job's state, also the class of its status dot. */
export type JobState = "busy" | "bad" | "late" | "warn" | "idle" | "ok";

/** Precedence of the overall state: the first that some job has wins. */
const OVERALL_ORDER: readonly JobState[] = ["busy", "bad", "late", "warn", "idle", "ok"];

/** The newest run of each job (the list comes newest first). */
export function lastRunByJob(runs: readonly RunRow[]): Map<string, RunRow> {
  const last = new Map<string, RunRow>();
  for (const run of runs) if (!last.has(run.jobId)) last.set(run.jobId, run);
  return last;
}

export function jobState(job: JobStatus, running: readonly string[] | null, lastRun: RunRow | undefined): JobState {
  if (job.configError) return "bad";
  // Kept to restore from and never run: nothing of it can fail or be late.
  if (job.restoreOnly) return "idle";
  if (job.late) return "late";
  if (running?.includes(job.id)) return "busy";
  switch (lastRun?.status) {
    case "ok":
      return "ok";
    case "partial":
      return "warn";
    case "error":
      return "bad";
    default:
      return "idle";
  }
}

export function overallState(states: readonly JobState[]): JobState {
  return OVERALL_ORDER.find((s) => states.includes(s)) ?? "idle";
}

/** A run that left a backup point behind: one that ended "ok", or "partial" (with warnings). */
const savedAPoint = (run: RunRow) => run.status === "ok" || run.status === "partial";

/** The newest run of each job that left a point behind. */
export function lastGoodRunByJob(runs: readonly RunRow[]): Map<string, RunRow> {
  const good = new Map<string, RunRow>();
  for (const run of runs) if (savedAPoint(run) && !good.has(run.jobId)) good.set(run.jobId, run);
  return good;
}

/** The newest run that ended "ok". */
export function lastGoodRun(runs: readonly RunRow[]): RunRow | undefined {
  return runs.find((r) => r.status === "ok");
}

/** When a run ended, or when it started while it has not ended. */
export function runTime(run: RunRow): string {
  return run.finished === UNSET_TIME ? run.started : run.finished;
}

export function runRelativeTime(run: RunRow, now: TimeValue): string {
  return formatRelativeTime(runTime(run), now);
}

export interface HeadlineInput {
  hasJobs: boolean;
  overall: JobState;
  historyError: string;
  lastGood: RunRow | undefined;
  now: TimeValue;
  /** The service's own problem (`Status.problem`): while it lasts no copy is made, whatever the jobs say. */
  problem?: string;
  /** Every job is only restored from (a new computer's): nothing is copied yet. */
  onlyRestoreOnly?: boolean;
}

export function headline({ hasJobs, overall, historyError, lastGood, now, problem, onlyRestoreOnly }: HeadlineInput): string {
  if (problem) return "El servicio no puede hacer copias ahora.";
  if (!hasJobs) return "Sin copias configuradas todavía.";
  if (onlyRestoreOnly) return "Copias recuperadas: elige qué copiar a partir de ahora.";
  if (overall === "busy") return "Copiando ahora mismo…";
  if (historyError) return "No se puede leer el historial de copias.";
  if (overall === "bad") return "Atención: la última copia falló.";
  if (overall === "late") return "Hay copias con retraso: no se están ejecutando cuando tocaba.";
  if (overall === "warn") return "Copia hecha, con avisos que revisar.";
  if (lastGood) return `Todo protegido. Última copia ${formatRelativeTime(lastGood.finished, now)}.`;
  return "Primera copia pendiente.";
}

/** The class of the headline's dot: "idle" reads as "ok" once there are jobs. */
export function headlineDot(overall: JobState, hasJobs: boolean): JobState {
  return overall === "idle" && hasJobs ? "ok" : overall;
}

export interface JobLineInput {
  job: JobStatus;
  state: JobState;
  progress: Progress | undefined;
  lastRun: RunRow | undefined;
  /** The job's newest run that left a point behind, when the history read holds one. */
  lastGood: RunRow | undefined;
  /** The history read holds every run there is (fewer than it asked for). */
  historyComplete: boolean;
  historyError: string;
  now: TimeValue;
}

/**
 * The small line under a job's id: what the job is doing or what its last run came to, in
 * words. A run that failed or was cancelled is never called a copy without saying so, and then
 * the line also says when the last good copy was made, or that there is none yet.
 */
export function jobLine(input: JobLineInput): string {
  const { job, state, progress, lastRun, now } = input;
  if (job.configError) return "configuración ilegible: esta copia NO se está ejecutando";
  if (state === "busy" || lastRun?.status === "running") {
    if (state === "busy" && progress && progress.chunksTotal > 0) {
      const pct = percentOf(progress.chunksProcessed, progress.chunksTotal);
      return `copiando… ${pct} % · ${formatSize(progress.bytesUploaded)} subidos`;
    }
    const started = lastRun?.status === "running" ? ` (empezó ${formatRelativeTime(lastRun.started, now)})` : "";
    return `copiando…${started}`;
  }
  if (state === "late") return `con retraso: tocaba ${formatRelativeTime(job.nextDue, now)}${goodTail(input)}`;
  if (lastRun?.status === "error") {
    const why = explainFailure(lastRun.detail?.error);
    return `la última copia falló ${runRelativeTime(lastRun, now)}${why ? `: ${why.short}` : ""}${goodTail(input)}`;
  }
  if (lastRun?.status === "cancelled") return `la última copia se canceló ${runRelativeTime(lastRun, now)}${goodTail(input)}`;
  if (lastRun && lastRun.status !== "running") {
    const warned = lastRun.status === "partial" ? ", con avisos" : "";
    return `última copia ${runRelativeTime(lastRun, now)}${warned}${lastRun.detail?.resumed === true ? " (reanudada)" : ""}`;
  }
  if (input.historyError) return "estado desconocido";
  return "sin copias todavía";
}

/**
 * The line of a job kept only to restore from: its points (how many, once the service has
 * listed them) and that nothing of this computer is copied by it yet.
 */
export function restoreOnlyLine(points: number | undefined): string {
  const held = points === undefined ? "puntos recuperados" : plural(points, "punto recuperado", "puntos recuperados");
  return `${held}: ${points === 1 ? "se puede" : "se pueden"} restaurar · todavía no copia nada de este equipo`;
}

/** " · última copia buena hace 2 días", " · aún ninguna copia buena", or nothing when not known. */
function goodTail({ lastGood, historyComplete, historyError, now }: JobLineInput): string {
  if (lastGood) return ` · última copia buena ${runRelativeTime(lastGood, now)}`;
  return historyComplete && !historyError ? " · aún ninguna copia buena" : "";
}

/** The line reads as a failure: the job's configuration is broken or its last run failed. */
export function jobLineIsBad(job: JobStatus, state: JobState, lastRun: RunRow | undefined): boolean {
  return !!job.configError || (state === "bad" && lastRun?.status === "error");
}

/** What the last run uploaded, shown beside a job that is not copying; null when nothing to say. */
export function uploadNote(state: JobState, lastRun: RunRow | undefined): string | null {
  const detail = lastRun?.detail;
  if (state === "busy" || typeof detail?.bytesUploaded !== "number") return null;
  if (detail.bytesUploaded === 0 && (detail.files ?? 0) > 0) return "al día — sin cambios que subir";
  return `${formatSize(detail.bytesUploaded)} subidos`;
}
