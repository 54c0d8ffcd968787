import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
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

// Restoring a folder of a point back where it came from, after one of its files was edited: the
// page says what would be replaced and offers a new folder beside it; the edit is replaced only
// when the user confirms the count.
describe.skipIf(!haveVelatrad)("a restore over newer work", () => {
  const stack = realStack("restore-over", async (base) => {
    const source = join(base, "casa");
    mkdirSync(join(source, "Documentos"), { recursive: true });
    writeFileSync(join(source, "Documentos", "compra.txt"), "leche\n");
    writeFileSync(join(source, "Documentos", "notas.txt"), "notas\n");
    writeFileSync(join(source, "Documentos", "carta.txt"), "querida abuela\n");
    mkdirSync(join(base, "vacía"));
    return {
      ...machineKeys(),
      jobs: { casa: { root: source, destinations: [{ id: "usb", type: "fs", path: join(base, "destino") }] } },
    };
  });
  const source = join(stack.base, "casa");
  const compra = join(source, "Documentos", "compra.txt");

  beforeAll(async () => {
    await runJob(stack.service(), "casa");
    // Edited after the point: this work is in no point.
    writeFileSync(compra, "leche, pan y huevos\n");
    const later = new Date(Date.now() + 120_000);
    utimesSync(compra, later, later);
  }, 60_000);

  async function openDocumentos(picks: string[]) {
    const open = await stack.open(picks);
    const page = open.page;
    await page.getByRole("button", { name: "Recuperar" }).click();
    await page.locator("[data-point]").first().click();
    await page.locator('[data-entry="Documentos"]').click();
    await page.getByTestId("folder-path").getByText("/Documentos").waitFor();
    return open;
  }

  it("offers a new folder first, and Escape restores nothing", async () => {
    const { page, problems } = await openDocumentos([source, source]);
    await page.getByRole("button", { name: "Restaurar esta carpeta…" }).click();
    const question = page.getByRole("alertdialog");
    await question.getByText("La carpeta elegida ya tiene 3 de los ficheros que vas a restaurar").waitFor();
    await question.getByText("1 de ellos ha cambiado después de esta copia: si lo sustituyes, esos cambios se pierden.").waitFor();
    expect(await question.getByTestId("replaced").locator("li").first().textContent()).toBe("Documentos/compra.txt");
    // The new folder is the default: it has the focus.
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Restaurar en una carpeta nueva");
    await shoot(page, "restore-replace-question");

    await page.keyboard.press("Escape");
    await question.waitFor({ state: "detached" });
    expect(readFileSync(compra, "utf8")).toBe("leche, pan y huevos\n");

    await page.getByRole("button", { name: "Restaurar esta carpeta…" }).click();
    const fresh = (await question.getByTestId("fresh-folder").textContent())!.match(/«(.*)»/)![1];
    expect(dirname(fresh)).toBe(stack.base);
    expect(fresh.startsWith(join(stack.base, "casa (copia del "))).toBe(true);
    await question.getByRole("button", { name: "Restaurar en una carpeta nueva" }).click();
    await page.getByText(`Restauración terminada en ${fresh} · 3 ficheros`).waitFor({ timeout: 20_000 });
    expect(readFileSync(join(fresh, "Documentos", "compra.txt"), "utf8")).toBe("leche\n");
    expect(readFileSync(compra, "utf8")).toBe("leche, pan y huevos\n");
    expect(problems).toEqual([]);
  });

  it("an empty folder asks nothing, and replacing happens only once confirmed with the count", async () => {
    const empty = join(stack.base, "vacía");
    const { page, problems } = await openDocumentos([empty, source]);
    await page.getByRole("button", { name: "Restaurar esta carpeta…" }).click();
    await page.getByText(`Restauración terminada en ${empty} · 3 ficheros`).waitFor({ timeout: 20_000 });
    expect(await page.getByRole("alertdialog").count()).toBe(0);

    await page.getByRole("button", { name: "Restaurar esta carpeta…" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Sustituir los 3 ficheros" }).click();
    await page.getByText(`Restauración terminada en ${source} · 3 ficheros`).waitFor({ timeout: 20_000 });
    expect(readFileSync(compra, "utf8")).toBe("leche\n");
    expect(problems).toEqual([]);
  });
});
