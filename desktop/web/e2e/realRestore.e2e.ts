import { randomBytes, randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { RunRow } from "../src/service/types";
import { openPage, shoot, startHarness, type Harness, type OpenPage } from "./support/harness";
import { pipeRequest, pipeShim } from "./support/pipeShim";
import { haveVelatrad, startService, treeOf, waitFor, type RealService } from "./support/realService";

// The whole way through the real service: a small tree is backed up by velatrad, then restored
// from the page into a folder "picked" in the native picker, and the two folders compared.
describe.skipIf(!haveVelatrad)("restore against the real service", () => {
  let h: Harness;
  let open: OpenPage | undefined;
  let service: RealService | undefined;
  const base = mkdtempSync(join(tmpdir(), "velatra-restore-"));
  const source = join(base, "origen");
  const out = join(base, "recuperado");

  beforeAll(async () => {
    mkdirSync(join(source, "docs", "2024"), { recursive: true });
    mkdirSync(join(source, "vacía"));
    writeFileSync(join(source, "notas.txt"), "lista de la compra\n");
    writeFileSync(join(source, "docs", "informe.pdf"), randomBytes(3 * 1024 * 1024 + 17));
    writeFileSync(join(source, "docs", "2024", "año.txt"), "ñandú\n".repeat(1000));
    mkdirSync(out);
    const svc = await startService(base, {
      machineId: randomUUID(),
      dataKeyHex: randomBytes(32).toString("hex"),
      idKeyHex: randomBytes(32).toString("hex"),
      jobs: { docs: { root: source, destinations: [{ id: "usb", type: "fs", path: join(base, "destino") }] } },
    });
    service = svc;

    expect((await pipeRequest(svc.socket, "POST", "/v1/jobs/docs/run")).status).toBe(200);
    const run = await waitFor("the backup", async () => {
      const [last] = (await svc.get<RunRow[] | null>("/v1/runs?n=1")) ?? [];
      return last && last.status !== "running" ? last : undefined;
    });
    expect(run.status, svc.log()).toBe("ok");
    h = await startHarness();
  }, 60_000);

  afterAll(async () => {
    await open?.context.close();
    await h?.close();
    service?.stop();
    rmSync(base, { recursive: true, force: true });
  });

  it("restores the whole point from the page into the picked folder", async () => {
    const toService = pipeShim(service!.socket);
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
