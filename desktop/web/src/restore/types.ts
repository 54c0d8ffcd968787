// Records of the service's restore side as the page reads them.

/** One backup point of a job, as GET /v1/points lists them (newest first). */
export interface Point {
  key: string;
  createdAt: string;
  files: number;
  bytes: number;
  mixedInstants?: boolean;
  skipped: number;
  /** The job's destinations that hold it, in the job's order. */
  destinations?: string[] | null;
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
