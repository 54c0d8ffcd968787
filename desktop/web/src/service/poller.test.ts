import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { INITIAL_POLLER_STATE, StatusPoller, chooseScreen, type PollerState, type ServiceReader } from "./poller";
import type { SetupState, Status } from "./types";

interface Pending {
  path: string;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

/** A service whose answers the test hands out one by one, in any order. */
class ScriptedService implements ServiceReader {
  pending: Pending[] = [];
  get<T>(path: string): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.pending.push({ path, resolve: resolve as (v: unknown) => void, reject });
    });
  }
  paths(): string[] {
    return this.pending.map((p) => p.path);
  }
  /** Answers the oldest open request for `path`. */
  async answer(path: string, value: unknown): Promise<void> {
    this.take(path).resolve(value);
    await flush();
  }
  async fail(path: string, error: unknown = "sin conexión"): Promise<void> {
    this.take(path).reject(error);
    await flush();
  }
  private take(path: string): Pending {
    const i = this.pending.findIndex((p) => p.path === path);
    if (i < 0) throw new Error(`no open request for ${path}; open: ${this.paths().join(", ")}`);
    return this.pending.splice(i, 1)[0];
  }
}

async function flush() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

const setupState = (configured: boolean, locked: boolean): SetupState => ({ configured, locked });
const status = (machineId: string): Status => ({
  machineId,
  locked: false,
  configured: true,
  bootAt: "2026-01-01T00:00:00Z",
  running: [],
  jobs: null,
});

describe("StatusPoller", () => {
  let service: ScriptedService;
  let poller: StatusPoller;
  let seen: PollerState[];

  beforeEach(() => {
    vi.useFakeTimers();
    service = new ScriptedService();
    poller = new StatusPoller(service, 2000);
    seen = [];
    poller.subscribe((s) => seen.push(s));
  });
  afterEach(() => {
    poller.stop();
    vi.useRealTimers();
  });

  it("starts probing, polls at once, and reads the status only while unlocked", async () => {
    expect(poller.current).toEqual(INITIAL_POLLER_STATE);
    poller.start();
    expect(service.paths()).toEqual(["/v1/setup"]);
    await service.answer("/v1/setup", setupState(true, false));
    expect(service.paths()).toEqual(["/v1/status"]);
    await service.answer("/v1/status", status("m1"));
    expect(poller.current).toMatchObject({ connection: "up", status: { machineId: "m1" }, keyScreen: null });
    expect(seen).toHaveLength(1);
  });

  it("does not read the status while locked, keeps the last one, and opens the unlock screen", async () => {
    poller.start();
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m1"));
    vi.advanceTimersByTime(2000);
    await service.answer("/v1/setup", setupState(true, true));
    expect(service.paths()).toEqual([]);
    expect(poller.current).toMatchObject({ connection: "up", keyScreen: "unlock", status: { machineId: "m1" } });
  });

  it("goes down on a failed setup or status read, keeping what it had, and comes back", async () => {
    poller.start();
    await service.fail("/v1/setup");
    expect(poller.current.connection).toBe("down");
    vi.advanceTimersByTime(2000);
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m1"));
    expect(poller.current.connection).toBe("up");
    vi.advanceTimersByTime(2000);
    await service.answer("/v1/setup", setupState(true, false));
    await service.fail("/v1/status");
    expect(poller.current).toMatchObject({ connection: "down", status: { machineId: "m1" } });
  });

  it("keeps one poll in flight: ticks during a slow poll are skipped", async () => {
    poller.start();
    vi.advanceTimersByTime(6000);
    expect(service.paths()).toEqual(["/v1/setup"]);
    await service.answer("/v1/setup", setupState(true, false));
    vi.advanceTimersByTime(2000);
    expect(service.paths()).toEqual(["/v1/status"]);
    await service.answer("/v1/status", status("m1"));
    vi.advanceTimersByTime(2000);
    expect(service.paths()).toEqual(["/v1/setup"]);
  });

  it("keeps a held setup screen while later polls say configured, until it is done", async () => {
    poller.start();
    await service.answer("/v1/setup", setupState(false, false));
    await service.answer("/v1/status", status(""));
    expect(poller.current.keyScreen).toBe("setup");
    poller.holdKeyScreen(); // the setup request goes out
    vi.advanceTimersByTime(2000);
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m1"));
    expect(chooseScreen(poller.current)).toBe("setup");
    const done = poller.keyScreenDone();
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m1"));
    await done;
    expect(chooseScreen(poller.current)).toBe("main");
  });

  it("key screens follow the service: unlocked, started over or set up elsewhere", async () => {
    const poll = async (configured: boolean, locked: boolean) => {
      vi.advanceTimersByTime(2000);
      await service.answer("/v1/setup", setupState(configured, locked));
      if (!locked) await service.answer("/v1/status", status(configured ? "m1" : ""));
    };
    poller.start();
    await service.answer("/v1/setup", setupState(true, true));
    expect(chooseScreen(poller.current)).toBe("unlock");
    await poll(true, false); // unlocked from another window
    expect(chooseScreen(poller.current)).toBe("main");
    await poll(true, true); // locked again
    expect(chooseScreen(poller.current)).toBe("unlock");
    await poll(false, false); // started over elsewhere
    expect(chooseScreen(poller.current)).toBe("setup");
    await poll(true, true); // set up elsewhere, then locked
    expect(chooseScreen(poller.current)).toBe("unlock");
  });

  it("a released hold lets the key screen follow again", async () => {
    poller.start();
    await service.answer("/v1/setup", setupState(false, false));
    await service.answer("/v1/status", status(""));
    const release = poller.holdKeyScreen();
    release(); // the setup request failed
    release(); // a second release changes nothing
    poller.holdKeyScreen();
    vi.advanceTimersByTime(2000);
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m1"));
    expect(chooseScreen(poller.current)).toBe("setup"); // the second hold still stands
  });

  it("drops a late 'locked' answer sent before an unlock finished", async () => {
    poller.start();
    await service.answer("/v1/setup", setupState(true, true));
    expect(chooseScreen(poller.current)).toBe("unlock");
    // A tick's poll leaves before the unlock and is still out when the unlock succeeds.
    vi.advanceTimersByTime(2000);
    expect(service.paths()).toEqual(["/v1/setup"]);
    const done = poller.keyScreenDone();
    await service.answer("/v1/setup", setupState(true, true)); // the stale answer
    expect(chooseScreen(poller.current)).toBe("unlock");
    expect(service.paths()).toEqual(["/v1/setup"]); // the fresh poll
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m1"));
    await done;
    expect(poller.current.keyScreen).toBeNull();
    expect(chooseScreen(poller.current)).toBe("main");
  });

  it("drops a stale failure too, so a refresh is not undone by an old error", async () => {
    poller.start();
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m1"));
    vi.advanceTimersByTime(2000);
    const done = poller.refreshNow();
    await service.fail("/v1/setup");
    expect(poller.current.connection).toBe("up");
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m2"));
    await done;
    expect(poller.current).toMatchObject({ connection: "up", status: { machineId: "m2" } });
  });

  it("after a start-over the fresh poll opens the setup screen", async () => {
    poller.start();
    await service.answer("/v1/setup", setupState(true, true));
    expect(poller.current.keyScreen).toBe("unlock");
    const done = poller.keyScreenDone();
    await service.answer("/v1/setup", setupState(false, false));
    await service.answer("/v1/status", status(""));
    await done;
    expect(poller.current.keyScreen).toBe("setup");
  });

  it("keeps the key screen until the fresh poll answers", async () => {
    poller.start();
    await service.answer("/v1/setup", setupState(true, true));
    void poller.keyScreenDone();
    expect(poller.current.keyScreen).toBe("unlock");
    await service.answer("/v1/setup", setupState(true, false));
    expect(poller.current.keyScreen).toBe("unlock");
    await service.answer("/v1/status", status("m1"));
    expect(poller.current.keyScreen).toBeNull();
  });

  it("refreshNow without a poll in flight polls at once", async () => {
    poller.start();
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m1"));
    const done = poller.refreshNow();
    expect(service.paths()).toEqual(["/v1/setup"]);
    await service.answer("/v1/setup", setupState(true, false));
    await service.answer("/v1/status", status("m3"));
    await done;
    expect(poller.current.status?.machineId).toBe("m3");
  });
});

describe("chooseScreen", () => {
  const base: PollerState = { connection: "up", setup: setupState(true, false), status: null, keyScreen: null };
  it.each<[string, Partial<PollerState>, string]>([
    ["before any answer", { connection: "probing", setup: null }, "probing"],
    ["service down", { connection: "down" }, "down"],
    ["down wins over an open key screen", { connection: "down", keyScreen: "setup" }, "down"],
    ["setup screen", { keyScreen: "setup" }, "setup"],
    ["unlock screen", { keyScreen: "unlock", setup: setupState(true, true) }, "unlock"],
    ["configured and unlocked", {}, "main"],
  ])("%s", (_name, change, screen) => {
    expect(chooseScreen({ ...base, ...change })).toBe(screen);
  });
});
