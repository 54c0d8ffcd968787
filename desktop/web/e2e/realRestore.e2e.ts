import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { RunRow } from "../src/service/types";
import { openPage, shoot, startHarness, type Harness, type OpenPage } from "./support/harness";
import { pipeRequest, pipeShim } from "./support/pipeShim";

// The whole way through the real service: a small tree is backed up by velatrad, then restored
// from the page into a folder "picked" in the native picker, and the two folders compared.
// Runs when the service has been built (./dev build), or with VELATRAD naming its program.
const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const VELATRAD = process.env.VELATRAD ?? resolve(WEB_ROOT, "../../build/agent/cmd/velatrad/velatrad");

/** Every file and folder below `root`, as "relative/path" -> contents ("/" for a folder). */
function treeOf(root: string): Record<string, string> {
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

async function waitFor<T>(what: string, probe: () => Promise<T | undefined>, timeoutMs = 20_000): Promise<T> {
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

describe.skipIf(!existsSync(VELATRAD))("restore against the real service", () => {
  let h: Harness;
  let open: OpenPage | undefined;
  let service: ChildProcess | undefined;
  let serviceLog = "";
  const base = mkdtempSync(join(tmpdir(), "velatra-restore-"));
  const source = join(base, "origen");
  const out = join(base, "recuperado");
  const socket = join(base, "velatrad.sock");
  const get = async <T>(path: string): Promise<T> => JSON.parse((await pipeRequest(socket, "GET", path)).body) as T;

  beforeAll(async () => {
    mkdirSync(join(source, "docs", "2024"), { recursive: true });
    mkdirSync(join(source, "vacía"));
    writeFileSync(join(source, "notas.txt"), "lista de la compra\n");
    writeFileSync(join(source, "docs", "informe.pdf"), randomBytes(3 * 1024 * 1024 + 17));
    writeFileSync(join(source, "docs", "2024", "año.txt"), "ñandú\n".repeat(1000));
    mkdirSync(out);
    const work = join(base, "trabajo");
    const config = {
      machineId: randomUUID(),
      dataKeyHex: randomBytes(32).toString("hex"),
      idKeyHex: randomBytes(32).toString("hex"),
      workDir: work,
      socket,
      jobs: { docs: { root: source, destinations: [{ id: "usb", type: "fs", path: join(base, "destino") }] } },
    };
    const configFile = join(base, "config.json");
    writeFileSync(configFile, JSON.stringify(config), { mode: 0o600 });
    service = spawn(VELATRAD, ["-config", configFile], { stdio: ["ignore", "ignore", "pipe"] });
    service.stderr?.on("data", (d) => (serviceLog += String(d)));
    await waitFor("the service", async () => ((await pipeRequest(socket, "GET", "/v1/setup")).status === 200 ? true : undefined));

    expect((await pipeRequest(socket, "POST", "/v1/jobs/docs/run")).status).toBe(200);
    const run = await waitFor("the backup", async () => {
      const [last] = (await get<RunRow[] | null>("/v1/runs?n=1")) ?? [];
      return last && last.status !== "running" ? last : undefined;
    });
    expect(run.status, serviceLog).toBe("ok");
    h = await startHarness();
  }, 60_000);

  afterAll(async () => {
    await open?.context.close();
    await h?.close();
    service?.kill("SIGTERM");
    rmSync(base, { recursive: true, force: true });
  });

  it("restores the whole point from the page into the picked folder", async () => {
    const toService = pipeShim(socket);
    open = await openPage(h, async (command, args) => {
      if (command === "dialog_pick_folder") return out;
      if (command === "update_check") return null;
      if (command === "app_version") return "0.1.2";
      return toService(command, args);
    });
    const page = open.page;
    await page.getByRole("button", { name: "Recuperar" }).click();
    await page.locator("[data-point]").first().click();
    await page.locator('[data-entry="docs"]').waitFor();
    await page.getByRole("button", { name: "Restaurar todo…" }).click();
    await page.getByText(`Restauración terminada en ${out} · `).waitFor({ timeout: 20_000 });
    await shoot(page, "restore-real-service");
    expect(treeOf(out)).toEqual(treeOf(source));
    expect(open.problems).toEqual([]);
  });
});
