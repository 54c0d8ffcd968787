// Records the job editor exchanges with the service: the job configuration it
// reads and sends back, its destinations and schedule, and the answers of the
// destination checks, bucket administration and mail detection.

/** The job's schedule as the service stores it (JSON keys are capitalised). */
export interface Schedule {
  Every?: number;
  At?: string;
  Hours?: string[] | null;
  Weekdays?: number[] | null;
  MonthDays?: number[] | null;
  Slots?: DaySlot[] | null;
  WindowStart?: string;
  WindowEnd?: string;
  RequireAC?: boolean;
  JitterMax?: number;
}

export interface DaySlot {
  Weekday: number;
  Hours: string[] | null;
}

/** One destination of a job; members left empty are not sent. */
export interface DestConfig {
  id?: string;
  type: string;
  path?: string;
  endpoint?: string;
  region?: string;
  bucket?: string;
  prefix?: string;
  accessKeyId?: string;
  secretAccessKey?: string;
  sessionToken?: string;
  usePathStyle?: boolean;
  remote?: string;
  sidecar?: string;
  bridgeConfig?: string;
  protocol?: string;
  driveId?: string;
  driveType?: string;
  oauthClientId?: string;
  oauthClientSecret?: string;
  host?: string;
  port?: number;
  user?: string;
  pass?: string;
  remotePath?: string;
  throttleMbps?: number;
}

/** Outcome of a destination check. */
export interface ProbeResult {
  ok: boolean;
  immutable: boolean;
  detail: string;
}

/** A destination as the editor holds it: with the result of its last check, never sent. */
export type EditorDest = DestConfig & { probed?: ProbeResult };

/**
 * One job's configuration. The editor changes `root`, `excludes`,
 * `destinations` and `schedule`; every other member, known here or not, goes
 * back to the service as it was read.
 */
export interface Config {
  root: string;
  excludes?: string[] | null;
  destinations: DestConfig[] | null;
  policy?: string;
  workers?: number;
  schedule: Schedule;
  scrubEvery?: number;
  mail?: unknown[] | null;
  [member: string]: unknown;
}

/** A mail store found on this computer. */
export interface MailSource {
  kind: string;
  path: string;
  backup: boolean;
  excludes?: string[];
  note?: string;
}

/** An S3 bucket's Object Lock default retention. */
export interface LockStatus {
  supported: boolean;
  mode?: string;
  days?: number;
  detail: string;
}

/** Answer of the account linking: the token and what the bridge learnt with it. */
export interface OAuthAnswer {
  token: string;
  driveId?: string;
  driveType?: string;
  clientId?: string;
  clientSecret?: string;
}
