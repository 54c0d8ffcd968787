// The real service for browser tests: velatrad started on a private work folder and socket,
// waited for until it answers, and stopped with the test. Tests that use it run when the
// service has been built (./dev build), or with VELATRAD naming its program.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, expect } from "vitest";
import type { RunRow } from "../../src/service/types";
import { openPage, startHarness, type Harness, type OpenPage } from "./harness";
import { pipeRequest, pipeShim } from "./pipeShim";

const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const VELATRAD = process.env.VELATRAD ?? resolve(WEB_ROOT, "../../build/agent/cmd/velatrad/velatrad");
export const haveVelatrad = existsSync(VELATRAD);

/** Calls `probe` until it gives a value; failures and `undefined` count as "not yet". */
export async function waitFor<T>(what: string, probe: () => Promise<T | undefined>, timeoutMs = 20_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch {
      // Not there yet.
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** Every file and folder below `root`, as "relative/path" -> contents ("/" for a folder). */
export function treeOf(root: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (dir: string) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) {
        out[relative(root, path)] = "/";
        walk(path);
      } else {
        out[relative(root, path)] = readFileSync(path).toString("base64");
      }
    }
  };
  walk(root);
  return out;
}

export interface RealService {
  socket: string;
  /** What the service wrote on stderr so far. */
  log(): string;
  /** A GET over the socket, its body parsed. */
  get<T>(path: string): Promise<T>;
  stop(): void;
}

/**
 * Starts velatrad with `config` (socket and work folder filled in below `base` unless given)
 * and resolves once it answers on its socket.
 */
export async function startService(base: string, config: Record<string, unknown>): Promise<RealService> {
  const socket = (config.socket as string | undefined) ?? join(base, "velatrad.sock");
  const configFile = join(base, "config.json");
  writeFileSync(configFile, JSON.stringify({ workDir: join(base, "trabajo"), socket, ...config }), { mode: 0o600 });
  let log = "";
  const child: ChildProcess = spawn(VELATRAD, ["-config", configFile], { stdio: ["ignore", "ignore", "pipe"] });
  child.stderr?.on("data", (d) => (log += String(d)));
  const service: RealService = {
    socket,
    log: () => log,
    get: async <T>(path: string) => JSON.parse((await pipeRequest(socket, "GET", path)).body) as T,
    stop: () => void child.kill("SIGTERM"),
  };
  try {
    await waitFor("the service", async () => ((await pipeRequest(socket, "GET", "/v1/setup")).status === 200 ? true : undefined));
  } catch (e) {
    service.stop();
    throw new Error(`the service did not start: ${log}`, { cause: e });
  }
  return service;
}

/** Machine keys for a service that starts already set up and unlocked. */
export function machineKeys(): Record<string, string> {
  return {
    machineId: randomUUID(),
    dataKeyHex: randomBytes(32).toString("hex"),
    idKeyHex: randomBytes(32).toString("hex"),
  };
}

/** The newest run once it has ended; it must have ended "ok". */
export async function finishedRun(svc: RealService): Promise<RunRow> {
  const run = await waitFor(
    "the run to end",
    async () => {
      const [last] = (await svc.get<RunRow[] | null>("/v1/runs?n=1")) ?? [];
      return last && last.status !== "running" ? last : undefined;
    },
    60_000,
  );
  expect(run.status, svc.log()).toBe("ok");
  return run;
}

/** Runs job `id` now and resolves with its finished run. */
export async function runJob(svc: RealService, id: string): Promise<RunRow> {
  expect((await pipeRequest(svc.socket, "POST", `/v1/jobs/${id}/run`)).status).toBe(200);
  return finishedRun(svc);
}

export interface RealStack {
  /** The test file's private folder, removed at its end. */
  base: string;
  service(): RealService;
  /** The page against the service; `picks` answer the native folder picker in turn. */
  open(picks?: string[]): Promise<OpenPage>;
  /** Also done when the test file ends. */
  onCleanUp(fn: () => void): void;
}

/**
 * Hooks of a test file (call it inside its describe): a private folder, velatrad started with
 * the configuration `configure` gives (it may first fill the folder), one browser, and
 * everything stopped and removed at the end.
 */
export function realStack(name: string, configure: (base: string) => Promise<Record<string, unknown>>): RealStack {
  const base = mkdtempSync(join(tmpdir(), `velatra-${name}-`));
  const cleanUps: (() => void)[] = [];
  let service: RealService | undefined;
  let h: Harness | undefined;
  let open: OpenPage | undefined;

  beforeAll(async () => {
    service = await startService(base, await configure(base));
    h = await startHarness();
  }, 60_000);
  afterAll(async () => {
    await open?.context.close();
    await h?.close();
    service?.stop();
    for (const fn of cleanUps) fn();
    rmSync(base, { recursive: true, force: true });
  });

  return {
    base,
    service: () => service!,
    onCleanUp: (fn) => void cleanUps.push(fn),
    async open(picks = []) {
      const toService = pipeShim(service!.socket);
      open = await openPage(h!, async (command, args) => {
        if (command === "dialog_pick_folder") return picks.shift() ?? null;
        if (command === "update_check") return null;
        if (command === "app_version") return "0.1.2";
        return toService(command, args);
      });
      return open;
    },
  };
}
