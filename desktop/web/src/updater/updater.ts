import { errorText } from "../lib/format";
import { service } from "../service/client";
import type { Status } from "../service/types";
import { readMode, type UpdateMode } from "./mode";
import { updatePlatform, type FoundUpdate, type UpdatePlatform } from "./platform";

/** Where the self-update stands; the phases that name a version carry it. */
export type UpdateState =
  | { fase: "sin-comprobar" }
  | { fase: "al-dia" }
  | { fase: "disponible" | "descargando" | "esperando-copia" | "aplicando"; version: string }
  | { fase: "error"; detalle: string };

export type UpdateListener = (s: UpdateState) => void;

/** A check at page start, then one every 6 hours. */
export const CHECK_INTERVAL_MS = 21_600_000;
/** While a copy or a restore runs, the installation looks again every 10 minutes. */
export const BUSY_WAIT_MS = 600_000;

export interface UpdaterDeps {
  platform: UpdatePlatform;
  /** GET /v1/status. */
  readStatus: () => Promise<Status | null>;
  readMode: () => UpdateMode;
}

/**
 * Whether an update may be installed now: not while the service lists a
 * running job or a running restore. A service that cannot be read counts as
 * idle, so a stopped service never holds an update back.
 */
export function isIdle(status: Status | null): boolean {
  if (!status) return true;
  if ((status.running ?? []).length > 0) return false;
  return !Object.values(status.restores ?? {}).some((r) => r.status === "running");
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * The page-wide update machine: checks, and installs in mode "auto" or on
 * request, never in the middle of a copy or a restore; the installation ends
 * with a restart of the desktop program. One instance lives as long as the page.
 */
export class Updater {
  private state: UpdateState = { fase: "sin-comprobar" };
  /** The update of the last check that found one; kept after a failed installation. */
  private pending: FoundUpdate | null = null;
  private applying = false;
  private started = false;
  private readonly listeners = new Set<UpdateListener>();

  constructor(private readonly deps: UpdaterDeps) {}

  get current(): UpdateState {
    return this.state;
  }

  /** Calls `listener` now and at every change, until the returned function is called. */
  subscribe(listener: UpdateListener): () => void {
    this.listeners.add(listener);
    listener(this.state);
    return () => this.listeners.delete(listener);
  }

  hasPending(): boolean {
    return this.pending !== null;
  }

  /** First call only: a check now, then one every 6 hours for the page's life. */
  start(): void {
    if (this.started) return;
    this.started = true;
    void this.check();
    setInterval(() => void this.check(), CHECK_INTERVAL_MS);
  }

  async check(): Promise<UpdateState> {
    let found: FoundUpdate | null;
    try {
      found = await this.deps.platform.check();
    } catch (e) {
      this.set({ fase: "error", detalle: errorText(e) });
      return this.state;
    }
    this.pending = found;
    if (!found) {
      this.set({ fase: "al-dia" });
    } else if (this.deps.readMode() === "auto") {
      void this.apply(found);
    } else {
      this.set({ fase: "disponible", version: found.version });
    }
    return this.state;
  }

  /** Download, wait while the service is busy, install, restart; a call while one runs returns at once. */
  async apply(update: FoundUpdate): Promise<void> {
    if (this.applying) return;
    this.applying = true;
    const version = update.version;
    try {
      this.set({ fase: "descargando", version });
      await this.deps.platform.download(update);
      while (!isIdle(await this.statusOrNull())) {
        this.set({ fase: "esperando-copia", version });
        await sleep(BUSY_WAIT_MS);
      }
      this.set({ fase: "aplicando", version });
      await this.deps.platform.install(update);
      await this.deps.platform.restart();
    } catch (e) {
      this.pending = update;
      this.set({ fase: "error", detalle: errorText(e) });
    } finally {
      this.applying = false;
    }
  }

  async applyPending(): Promise<void> {
    if (this.pending) await this.apply(this.pending);
  }

  private async statusOrNull(): Promise<Status | null> {
    try {
      return await this.deps.readStatus();
    } catch {
      return null;
    }
  }

  private set(next: UpdateState): void {
    this.state = next;
    for (const listener of this.listeners) listener(next);
  }
}

export const updater = new Updater({
  platform: updatePlatform,
  readStatus: () => service.get<Status | null>("/v1/status"),
  readMode,
});

export const startUpdater = () => updater.start();
export const checkForUpdate = () => updater.check();
export const applyUpdate = (update: FoundUpdate) => updater.apply(update);
export const applyPendingUpdate = () => updater.applyPending();
export const hasPending = () => updater.hasPending();
export const subscribeUpdates = (listener: UpdateListener) => updater.subscribe(listener);
