import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { shoot } from "./support/harness";
import { haveVelatrad, machineKeys, realStack, runJob, treeOf } from "./support/realService";

// The whole way through the real service: a small tree is backed up by velatrad, then restored
// from the page into a folder "picked" in the native picker, and the two folders compared.
describe.skipIf(!haveVelatrad)("restore against the real service", () => {
  const stack = realStack("restore", async (base) => {
    const source = join(base, "origen");
    mkdirSync(join(source, "docs", "2024"), { recursive: true });
    mkdirSync(join(source, "vacía"));
    writeFileSync(join(source, "notas.txt"), "lista de la compra\n");
    writeFileSync(join(source, "docs", "informe.pdf"), randomBytes(3 * 1024 * 1024 + 17));
    writeFileSync(join(source, "docs", "2024", "año.txt"), "ñandú\n".repeat(1000));
    mkdirSync(join(base, "recuperado"));
    return {
      ...machineKeys(),
      jobs: { docs: { root: source, destinations: [{ id: "usb", type: "fs", path: join(base, "destino") }] } },
    };
  });
  const source = join(stack.base, "origen");
  const out = join(stack.base, "recuperado");

  beforeAll(() => runJob(stack.service(), "docs"), 60_000);

  it("restores the whole point from the page into the picked folder", async () => {
    const open = await stack.open([out]);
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
