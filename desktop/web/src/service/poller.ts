import type { SetupState, Status } from "./types";

export type Connection = "probing" | "up" | "down";

/** Which key screen is open: the one the service's state calls for, or the one held open. */
export type KeyScreen = "setup" | "unlock";

export interface PollerState {
  connection: Connection;
  setup: SetupState | null;
  status: Status | null;
  /** The key screen that fills the window, while the machine is unconfigured or locked (or one is held). */
  keyScreen: KeyScreen | null;
}

export interface ServiceReader {
  get<T>(path: string): Promise<T>;
}

export const POLL_INTERVAL_MS = 2000;

export const INITIAL_POLLER_STATE: PollerState = {
  connection: "probing",
  setup: null,
  status: null,
  keyScreen: null,
};

/** What one poll learnt: the setup state, and the status when it was read. */
type PollResult =
  | { ok: true; setup: SetupState; status: Status | null }
  | { ok: false; setup: SetupState | null };

/**
 * Reads the service's setup state, and its status while unlocked, every two
 * seconds and on demand.
 *
 * At most one poll is in flight: a timer tick that finds one running is
 * skipped, and `refreshNow` during a poll marks that poll stale (its answer is
 * dropped) and starts a fresh one as soon as it ends. Without this a late
 * "locked" answer sent before an unlock could bring the unlock screen back.
 */
export class StatusPoller {
  private state: PollerState = INITIAL_POLLER_STATE;
  private readonly listeners = new Set<(s: PollerState) => void>();
  private timer: ReturnType<typeof setInterval> | undefined;
  private inFlight = false;
  private staleInFlight = false;
  /** Waiters for a poll that starts after their request; run when the current poll ends. */
  private queued: Array<() => void> = [];
  /** Clear the key-screen flag when the next fresh poll's answer is applied. */
  private clearKeyScreenOnNextApply = false;
  /** Holds taken by the open key screen: while any is held, the key screen stays as it is. */
  private holds = 0;

  constructor(
    private readonly client: ServiceReader,
    private readonly intervalMs = POLL_INTERVAL_MS,
  ) {}

  get current(): PollerState {
    return this.state;
  }

  subscribe(listener: (s: PollerState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** One poll at once, then one every interval for the page's life. */
  start(): void {
    if (this.timer !== undefined) return;
    this.timer = setInterval(() => this.tick(), this.intervalMs);
    this.tick();
  }

  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
  }

  /** Runs one poll now; resolves once a poll begun after this call has been applied. */
  refreshNow(): Promise<void> {
    return new Promise((resolve) => {
      if (this.inFlight) {
        this.staleInFlight = true;
        this.queued.push(resolve);
      } else {
        void this.runPoll().then(resolve);
      }
    });
  }

  /**
   * The key screen has finished (setup confirmed, unlock or start-over done).
   * The flag is cleared together with the answer of a fresh poll, so the gate
   * goes straight from the key screen to whatever that answer calls for.
   */
  keyScreenDone(): Promise<void> {
    this.clearKeyScreenOnNextApply = true;
    this.holds = 0;
    return this.refreshNow();
  }

  /**
   * Keeps the open key screen where it is whatever the service reports, until the returned
   * release is called or the screen reports done. Setup takes it before it asks for the keys,
   * since the recovery key it is given must stay on view after the service says configured.
   */
  holdKeyScreen(): () => void {
    this.holds++;
    let released = false;
    return () => {
      if (!released && this.holds > 0) this.holds--;
      released = true;
    };
  }

  private tick(): void {
    if (!this.inFlight) void this.runPoll();
  }

  private async runPoll(): Promise<void> {
    this.inFlight = true;
    this.staleInFlight = false;
    const result = await this.readService();
    this.inFlight = false;
    if (!this.staleInFlight) this.apply(result);
    if (this.queued.length > 0) {
      const waiters = this.queued;
      this.queued = [];
      await this.runPoll();
      for (const w of waiters) w();
    }
  }

  private async readService(): Promise<PollResult> {
    let setup: SetupState | null = null;
    try {
      setup = await this.client.get<SetupState>("/v1/setup");
      const status = setup.locked ? null : await this.client.get<Status>("/v1/status");
      return { ok: true, setup, status };
    } catch {
      return { ok: false, setup };
    }
  }

  private apply(result: PollResult): void {
    const next: PollerState = { ...this.state };
    if (this.clearKeyScreenOnNextApply) {
      this.clearKeyScreenOnNextApply = false;
      next.keyScreen = null;
    }
    if (result.setup) {
      // A read setup state counts even when the status read after it failed.
      next.setup = result.setup;
      if (this.holds === 0) next.keyScreen = keyScreenFor(result.setup);
    }
    if (result.ok) {
      next.connection = "up";
      if (result.status) next.status = result.status;
    } else {
      next.connection = "down";
    }
    this.state = next;
    for (const listener of this.listeners) listener(next);
  }
}

/**
 * The key screen that the service's state calls for. A key screen follows the service:
 * unlocked elsewhere (another window, the keychain at start) leaves the unlock screen, a
 * start-over elsewhere turns it into setup, and a machine set up elsewhere leaves the setup
 * screen for the unlock screen or the main one. Only a hold keeps a key screen against it.
 */
function keyScreenFor(setup: SetupState): KeyScreen | null {
  if (!setup.configured) return "setup";
  return setup.locked ? "unlock" : null;
}

export type Screen = "probing" | "down" | KeyScreen | "main";

/** The screen that fills the window for a poller state. */
export function chooseScreen(s: PollerState): Screen {
  if (s.connection === "probing") return "probing";
  if (s.connection === "down") return "down";
  if (s.keyScreen !== null && s.setup !== null) return s.keyScreen;
  return "main";
}
