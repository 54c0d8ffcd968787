// Records of the service's local API as the page reads them. Members that the
// service leaves out when empty are optional; lists it may write as null are
// typed so, and every reader treats null as empty.

export interface SetupState {
  configured: boolean;
  locked: boolean;
}

export interface SetupResult {
  machineId: string;
  recoveryKey: string;
}

export interface JobStatus {
  id: string;
  lastFired: string;
  nextDue: string;
  late?: boolean;
  configError?: string;
  /** How the job's newest run that has ended ended; absent when none has. */
  lastRun?: string;
  /** The job has no folder to copy (made from a destination on a new computer, to restore from): it never runs. */
  restoreOnly?: boolean;
}

export interface Progress {
  chunksProcessed: number;
  chunksTotal: number;
  bytesUploaded: number;
}

export interface RestoreProgress {
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
}

/** An entry of the point that a restore did not make, and why ("device", "damaged"...). */
export interface NotRestored {
  path: string;
  reason: string;
  /** What failed, where the reason alone does not say (for "damaged": the chunk that could not be read). */
  detail?: string;
}

/** An attribute that restored entries did not get, why, on how many, and the first of them. */
export interface AttrNotRestored {
  attr: string;
  reason: string;
  count: number;
  first: string;
}

export interface RestoreState {
  job: string;
  out: string;
  point: string;
  folder: string;
  status: string;
  error?: string;
  started: string;
  finished: string;
  progress: RestoreProgress;
  notRestored?: NotRestored[];
  notRestoredCounts?: Record<string, number>;
  attrsNotRestored?: AttrNotRestored[];
  /** What was read from under delete markers, and what to do about them. */
  notice?: string;
}

export interface Status {
  machineId: string;
  version?: string;
  locked: boolean;
  configured: boolean;
  bootAt: string;
  running: string[] | null;
  restores?: Record<string, RestoreState>;
  progress?: Record<string, Progress>;
  jobs: JobStatus[] | null;
  /** What keeps the service from making copies (its work folder's disk is full); absent when nothing does. */
  problem?: string;
}

export interface SkipSummary {
  total?: number;
  permission?: number;
  missing?: number;
  busy?: number;
  other?: number;
  unknown?: number;
}

/** A path a run could not back up, and why ("permission", "missing", "busy", "other"). */
export interface SkipEntry {
  path: string;
  reason: string;
  /** The failure's text, for the reason "other". */
  err?: string;
}

export interface DestReport {
  id: string;
  uploadedBytes?: number;
  chunksUploaded?: number;
  degraded: boolean;
  error?: string;
}

/**
 * A run's detail: the job's result for runs that ended "ok" or "partial",
 * only `error` for runs that ended "error" or "cancelled".
 */
export interface RunDetail {
  status?: string;
  manifest?: string;
  resumed?: boolean;
  files?: number;
  filesReused?: number;
  bytesRead?: number;
  bytesUploaded?: number;
  skipped?: SkipSummary;
  /** The first skipped paths, each with why; `skipped` counts them all. */
  skippedPaths?: SkipEntry[] | null;
  destinations?: DestReport[] | null;
  scrub?: unknown;
  scrubError?: string;
  error?: string;
  /** Folder destinations the run could not recognise: the user may declare each a new disk. */
  unrecognized?: string[];
  /** The point was saved whole, but the service stopped before the run's last steps. */
  interrupted?: string;
}

export interface RunRow {
  id: number;
  jobId: string;
  started: string;
  finished: string;
  status: string;
  detail?: RunDetail | null;
}

/** How the service writes a time that was never set. */
export const UNSET_TIME = "0001-01-01T00:00:00Z";

/** A machine whose backups a destination holds (POST /v1/recover/machines). */
export interface RecoverableMachine {
  machineId: string;
  points: number;
  /** The newest point's time; the service's unset time when there is none. */
  newest: string;
}

/** What taking over a machine made (POST /v1/recover). */
export interface RecoverResult {
  machineId: string;
  job: string;
}
