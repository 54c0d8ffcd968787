// The real service for browser tests: velatrad started on a private work folder and socket,
// waited for until it answers, and stopped with the test. Tests that use it run when the
// service has been built (./dev build), or with VELATRAD naming its program.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { pipeRequest } from "./pipeShim";

const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const VELATRAD = process.env.VELATRAD ?? resolve(WEB_ROOT, "../../build/agent/cmd/velatrad/velatrad");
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
