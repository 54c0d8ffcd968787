import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, shoot, startHarness, type Harness, type OpenPage } from "./support/harness";
import { pipeShim } from "./support/pipeShim";
import { haveVelatrad, startService, type RealService } from "./support/realService";

// First start against the real service: a computer without keys is set up from the page, and
// the home view then says that no copies are configured.
describe.skipIf(!haveVelatrad)("setup against the real service", () => {
  let h: Harness;
  let open: OpenPage | undefined;
  let service: RealService | undefined;
  const base = mkdtempSync(join(tmpdir(), "velatra-setup-"));

  beforeAll(async () => {
    service = await startService(base, {});
    h = await startHarness();
  }, 60_000);

  afterAll(async () => {
    await open?.context.close();
    await h?.close();
    service?.stop();
    rmSync(base, { recursive: true, force: true });
  });

  it("sets the computer up and shows a home without jobs", async () => {
    const svc = service!;
    const toService = pipeShim(svc.socket);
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
    expect(await svc.get("/v1/setup"), svc.log()).toEqual({ configured: true, locked: false });
    expect(open.problems).toEqual([]);
  });
});
