import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, shoot, startHarness, type Harness, type OpenPage } from "./support/harness";
import { pipeRequest, pipeShim } from "./support/pipeShim";

// First start against the real service: a computer without keys is set up from the page, and
// the home view then says that no copies are configured.
// Runs when the service has been built (./dev build), or with VELATRAD naming its program.
const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const VELATRAD = process.env.VELATRAD ?? resolve(WEB_ROOT, "../../build/agent/cmd/velatrad/velatrad");

describe.skipIf(!existsSync(VELATRAD))("setup against the real service", () => {
  let h: Harness;
  let open: OpenPage | undefined;
  let service: ChildProcess | undefined;
  let serviceLog = "";
  const base = mkdtempSync(join(tmpdir(), "velatra-setup-"));
  const socket = join(base, "velatrad.sock");

  beforeAll(async () => {
    const configFile = join(base, "config.json");
    writeFileSync(configFile, JSON.stringify({ workDir: join(base, "trabajo"), socket }), { mode: 0o600 });
    service = spawn(VELATRAD, ["-config", configFile], { stdio: ["ignore", "ignore", "pipe"] });
    service.stderr?.on("data", (d) => (serviceLog += String(d)));
    const end = Date.now() + 20_000;
    for (;;) {
      const up = await pipeRequest(socket, "GET", "/v1/setup").then((r) => r.status === 200, () => false);
      if (up) break;
      if (Date.now() > end) throw new Error(`the service did not start: ${serviceLog}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    h = await startHarness();
  }, 60_000);

  afterAll(async () => {
    await open?.context.close();
    await h?.close();
    service?.kill("SIGTERM");
    rmSync(base, { recursive: true, force: true });
  });

  it("sets the computer up and shows a home without jobs", async () => {
    const toService = pipeShim(socket);
    open = await openPage(h, async (command, args) => {
      if (command === "update_check") return null;
      if (command === "app_version") return "0.1.2";
      return toService(command, args);
    });
    const page = open.page;
    await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor({ timeout: 20_000 });
    await page.locator("#p1").fill("una passphrase larga");
    await page.getByLabel("Repítela").fill("una passphrase larga");
    await page.getByRole("button", { name: "Crear mis claves" }).click();
    await page.getByRole("heading", { name: "Tu clave de recuperación" }).waitFor({ timeout: 30_000 });
    await page.getByLabel("La he apuntado en un lugar seguro").check();
    await page.getByRole("button", { name: "Continuar" }).click();
    await page.getByText("Sin copias configuradas todavía.").waitFor({ timeout: 20_000 });
    await shoot(page, "setup-real-service");
    const state = JSON.parse((await pipeRequest(socket, "GET", "/v1/setup")).body);
    expect(state, serviceLog).toEqual({ configured: true, locked: false });
    expect(open.problems).toEqual([]);
  });
});
