// Records of the service's restore side as the page reads them.

/** One backup point of a job, as GET /v1/points lists them (newest first). */
export interface Point {
  key: string;
  createdAt: string;
  files: number;
  bytes: number;
  mixedInstants?: boolean;
  skipped: number;
  /** The job's destinations that hold it as the last checking run read it, in the job's order. */
  destinations?: string[] | null;
  /** Those where it is found but that no checking run has read yet. */
  unverified?: string[] | null;
  /** For a point of the job's history that no destination lists: hidden or gone, and what to do. */
  notice?: string;
}

/** One line of a folder listing of a point; `mtime` is already local text. */
export interface BrowseEntry {
  name: string;
  isDir: boolean;
  size: number;
  mtime: string;
}

/** The body of POST /v1/restore; `folder` is empty for the whole point. */
export interface StartRestoreRequest {
  job: string;
  point: string;
  folder: string;
  out: string;
}

/** The answer of POST /v1/restore/check: what the restore would replace in its output folder. */
export interface RestoreCheck {
  /** Files of the point whose path in the output folder already holds one. */
  existing: number;
  /** Of those, the ones changed after the point's copy. */
  newer: number;
  /** A few of them (paths in the point), the changed ones first; null when none. */
  names: string[] | null;
  /** A new folder beside the output folder, named after the point's date; only when something would be replaced. */
  fresh?: string;
}
