import { describe, expect, it } from "vitest";
import type { RunRow } from "../src/service/types";
import { FakeService } from "./support/fakeService";
import { minutesAgo, shoot } from "./support/harness";
import { WINDOW_SIZES } from "./support/layout";
import { pagePerTest } from "./support/session";

const pages = pagePerTest();

const UNSET = "0001-01-01T00:00:00Z";
const row = (id: number, jobId: string, status: string, finished: string, detail?: RunRow["detail"]): RunRow => ({
  id,
  jobId,
  started: minutesAgo(200),
  finished,
  status,
  detail,
});

const LONG_ERROR =
  "sink: fanout: destino primario lleno: write /media/ana/USB/Velatra/a3f9c2d1-7b4e-4c0a-9e21-5d8f6b1c2e47/chunks-files/3b/fe/3bfe9a0c4d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b.tmp: no space left on device";

const openActivity = (svc: FakeService) => pages.openView("Actividad", (c, a) => svc.command(c, a));

describe("activity view", () => {
  it("without runs says so", async () => {
    const svc = new FakeService();
    const page = await openActivity(svc);
    await page.getByText("Aún no hay actividad.").waitFor();
    // The text stands before the first read is answered too: wait for the read itself.
    await expect.poll(() => svc.paths()).toContain("/v1/runs?n=100");
    await shoot(page, "activity-empty");
  });

  it("shows each run with its chips, counts, skips, fallen destinations and errors", async () => {
    const svc = new FakeService();
    svc.runs = [
      row(6, "docs", "running", UNSET),
      row(5, "fotos", "partial", minutesAgo(30), {
        status: "partial",
        files: 12345,
        filesReused: 1234,
        bytesUploaded: 1536,
        skipped: { total: 4, permission: 3, missing: 0, busy: 1, other: 0, unknown: 0 },
        destinations: [
          { id: "usb", degraded: false },
          { id: "wasabi", degraded: true, error: "sin red" },
        ],
        scrubError: "store: objeto no encontrado",
      }),
      row(4, "docs", "ok", minutesAgo(90), {
        status: "ok",
        resumed: true,
        files: 10,
        filesReused: 10,
        bytesUploaded: 0,
        skipped: { total: 0, permission: 0, missing: 0, busy: 0, other: 0, unknown: 0 },
        scrub: { chunksChecked: 3, problems: null },
      }),
      row(3, "docs", "cancelled", minutesAgo(26 * 60), { error: "cancelado por el usuario" }),
      row(2, "docs", "error", minutesAgo(3 * 24 * 60), { error: LONG_ERROR }),
    ];
    const page = await openActivity(svc);
    await page.getByRole("heading", { name: "Actividad" }).waitFor();
    const card = (id: number) => page.locator(`[data-run="${id}"]`);
    const chips = (id: number) => card(id).locator(".chip").allTextContents();

    expect(await chips(6)).toEqual(["en curso"]);
    expect(await card(6).textContent()).toContain("hace 3 h");
    expect(await chips(5)).toEqual(["con avisos"]);
    await card(5).getByText("12.345 elementos (1234 ficheros sin cambios) · 1,5 kB subidos").waitFor();
    await card(5).getByText("Saltados: 3 sin permiso · 1 en uso").waitFor();
    await card(5).getByText("Destino wasabi: esta copia no se guardó en él (la próxima lo intentará de nuevo):").waitFor();
    await card(5).getByText("sin red", { exact: true }).waitFor();
    expect(await card(5).getByText("Destino usb").count()).toBe(0);
    await card(5)
      .getByText(
        "No se pudo verificar esta copia: store: objeto no encontrado. La copia se hizo; lo que no se ha podido comprobar es que se restaure.",
      )
      .waitFor();
    expect(await chips(4)).toEqual(["correcta", "reanudada", "verificada"]);
    await card(4).getByText("10 elementos (10 ficheros sin cambios) · 0 B subidos").waitFor();
    expect(await chips(3)).toEqual(["cancelada"]);
    await card(3).getByText("cancelado por el usuario").waitFor();
    expect(await card(3).textContent()).toContain("ayer");
    expect(await card(3).locator(".num").count()).toBe(0);
    expect(await chips(2)).toEqual(["fallida"]);
    // The failure in words; the service's own text only on demand, wrapped inside the card.
    await card(2).getByText("No queda espacio en el disco donde se escribe.", { exact: false }).waitFor();
    expect(await card(2).getByText(LONG_ERROR).count()).toBe(0);
    expect(await card(2).textContent()).toContain("hace 3 días");
    await shoot(page, "activity");
    const details = card(2).getByRole("button", { name: "detalles" });
    expect(await details.getAttribute("aria-expanded")).toBe("false");
    await details.click();
    await card(2).getByText(LONG_ERROR).waitFor();
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      const fit = await card(2).evaluate((el) => ({ overflow: el.scrollWidth - el.clientWidth, right: el.getBoundingClientRect().right }));
      expect(fit.overflow).toBe(0);
      expect(fit.right).toBeLessThanOrEqual(size.width);
    }
    await card(2).getByRole("button", { name: "ocultar detalles" }).click();
    expect(await card(2).getByText(LONG_ERROR).count()).toBe(0);
  });

  it("names the paths a run skipped, and says when a run was cut off after its point was saved", async () => {
    const svc = new FakeService();
    svc.runs = [
      row(2, "docs", "partial", minutesAgo(10), {
        status: "partial",
        manifest: "m/manifests-files/1",
        files: 40,
        filesReused: 0,
        bytesUploaded: 2048,
        skipped: { total: 23, other: 23 },
        skippedPaths: [
          { path: "media/usb", reason: "other", err: "punto de montaje de otro sistema de archivos: no se respalda" },
          { path: "media/nas", reason: "other", err: "punto de montaje de otro sistema de archivos: no se respalda" },
        ],
        interrupted:
          "la copia quedó guardada entera y se puede restaurar, pero el servicio se detuvo antes de que terminara sus últimas comprobaciones",
      }),
    ];
    const page = await openActivity(svc);
    const card = page.locator('[data-run="2"]');
    await card.getByText("Saltados: 23 otros").waitFor();
    expect(await card.getByTestId("skipped-paths").locator("li").allTextContents()).toEqual([
      "media/usb — punto de montaje de otro sistema de archivos: no se respalda",
      "media/nas — punto de montaje de otro sistema de archivos: no se respalda",
      "y 21 más",
    ]);
    await card
      .getByText(
        "La copia quedó guardada entera y se puede restaurar, pero el servicio se detuvo antes de que terminara sus últimas comprobaciones.",
      )
      .waitFor();
    await shoot(page, "activity-skipped-interrupted");
  });

  it("keeps the last list under an alert when a later read fails, and keeps reading", async () => {
    const svc = new FakeService();
    svc.runs = [row(1, "docs", "ok", minutesAgo(5), { files: 1, filesReused: 0, bytesUploaded: 10 })];
    const page = await openActivity(svc);
    await page.getByText("1 elemento (0 ficheros sin cambios) · 10 B subidos").waitFor();
    svc.runsError = "state: base de datos bloqueada";
    await page
      .getByRole("alert")
      .getByText("state: base de datos bloqueada. Lo que se ve aquí puede estar incompleto o desactualizado.")
      .waitFor();
    expect(await page.locator("[data-run]").count()).toBe(1);
    await shoot(page, "activity-error");
    svc.runsError = "";
    await expect.poll(() => page.getByRole("alert").count(), { timeout: 5000 }).toBe(0);
  });

  it("stops reading when left", async () => {
    const svc = new FakeService();
    const page = await openActivity(svc);
    await page.getByText("Aún no hay actividad.").waitFor();
    await page.getByRole("button", { name: "Inicio" }).click();
    await page.getByText("Sin copias configuradas todavía.").waitFor();
    const reads = () => svc.paths().filter((p) => p === "/v1/runs?n=100").length;
    const before = reads();
    await page.waitForTimeout(3500);
    expect(reads()).toBe(before);
  });

  it("a history longer than the window scrolls from the keyboard", async () => {
    const svc = new FakeService();
    svc.runs = Array.from({ length: 30 }, (_, i) =>
      row(100 - i, "docs", "ok", minutesAgo(60 + i * 60 * 24), { files: 10, filesReused: 10, bytesUploaded: 0 }),
    );
    const page = await openActivity(svc);
    await page.locator('[data-run="71"]').waitFor();
    const main = page.getByRole("main");
    expect(await main.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
    // Tab from the navigation reaches the list's region, and the keys scroll it.
    await page.getByRole("button", { name: "Nueva copia", exact: true }).focus();
    await page.keyboard.press("Tab");
    expect(await main.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("End");
    await expect.poll(() => main.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  });
});
