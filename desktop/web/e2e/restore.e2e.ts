import { describe, expect, it } from "vitest";
import type { Point } from "../src/restore/types";
import type { JobStatus } from "../src/service/types";
import { FakeDesktop } from "./support/fakeDesktop";
import { minutesAgo, shoot } from "./support/harness";
import { emojiInText, WINDOW_SIZES } from "./support/layout";
import { pagePerTest } from "./support/session";

const pages = pagePerTest();

const UNSET = "0001-01-01T00:00:00Z";
const job = (id: string): JobStatus => ({ id, lastFired: UNSET, nextDue: UNSET });
const MIB = 1024 * 1024;
const NEW_POINT: Point = {
  key: "a3f9/manifests-files/1765713600",
  createdAt: minutesAgo(120),
  files: 1234,
  bytes: 1.5 * MIB,
  skipped: 0,
};
const OLD_POINT: Point = {
  key: "a3f9/manifests-files/1765540800",
  createdAt: minutesAgo(2 * 24 * 60),
  files: 1230,
  bytes: 1.4 * MIB,
  skipped: 3,
};

/** One job "docs" with two points; the newer one holds docs/2024 (empty) and two files. */
function desktopWithPoints(): FakeDesktop {
  const d = new FakeDesktop();
  d.svc.jobs = [job("docs")];
  d.points.docs = [NEW_POINT, OLD_POINT];
  d.trees[NEW_POINT.key] = {
    "": [
      { name: "docs", isDir: true, size: 0, mtime: "2026-12-13 18:40" },
      { name: "notas.txt", isDir: false, size: 2048, mtime: "2026-12-12 09:05" },
    ],
    docs: [
      { name: "2024", isDir: true, size: 0, mtime: "2026-11-02 10:00" },
      { name: "informe.pdf", isDir: false, size: 3 * MIB, mtime: "2026-11-30 16:20" },
    ],
    "docs/2024": [],
  };
  return d;
}

const openRestore = (d: FakeDesktop) => pages.openView("Recuperar", (c, a) => d.command(c, a));

describe("restore view", () => {
  it("without jobs has nothing to restore", async () => {
    const d = new FakeDesktop();
    const page = await openRestore(d);
    await page.getByText("Todavía no hay copias de las que recuperar.").waitFor();
    expect(await page.getByRole("heading", { name: "Recuperar" }).count()).toBe(0);
  });

  it("a job without points says so and shows no folder card", async () => {
    const d = new FakeDesktop();
    d.svc.jobs = [job("docs")];
    const page = await openRestore(d);
    await page.getByText("Esta copia aún no tiene puntos.").waitFor();
    expect(await page.getByTestId("folder").count()).toBe(0);
    expect(await page.getByLabel("Copia").count()).toBe(0);
    expect(d.svc.paths("GET")).toContain("/v1/points?job=docs");
  });

  it("lists the points with their counts, and skipped paths only when there are some", async () => {
    const d = desktopWithPoints();
    const page = await openRestore(d);
    const newer = page.locator(`[data-point="${NEW_POINT.key}"]`);
    const older = page.locator(`[data-point="${OLD_POINT.key}"]`);
    await newer.waitFor();
    // Date and 24-hour time in the page's zone (Europe/Madrid), how long ago beside it.
    expect(await newer.innerText()).toBe("14 dic 2026, 11:00\nhace 2 h\n1234 elementos · 1,6 MB");
    expect(await older.innerText()).toBe("12 dic 2026, 13:00\nhace 2 días\n1230 elementos · 1,5 MB · 3 saltados");
    await shoot(page, "restore-points");
  });

  it("says where a point is held when a destination of the listing lacks it", async () => {
    const d = desktopWithPoints();
    d.points.docs = [
      { ...NEW_POINT, destinations: ["fs:/media/usb/copias", "s3:copias/portatil"] },
      { ...OLD_POINT, destinations: ["s3:copias/portatil"] },
    ];
    const page = await openRestore(d);
    const newer = page.locator(`[data-point="${NEW_POINT.key}"]`);
    await newer.waitFor();
    expect(await newer.innerText()).toBe("14 dic 2026, 11:00\nhace 2 h\n1234 elementos · 1,6 MB");
    expect(await page.locator(`[data-point="${OLD_POINT.key}"]`).innerText()).toBe(
      "12 dic 2026, 13:00\nhace 2 días\n1230 elementos · 1,5 MB · 3 saltados\nsolo en s3:copias/portatil",
    );
  });

  it("shows what the service tells of a point hidden by a delete marker, and of a restore that read under one", async () => {
    const d = desktopWithPoints();
    const hidden = "punto oculto tras una marca de borrado en s3:copias: se puede restaurar; quita esa marca de borrado";
    d.points.docs = [{ ...NEW_POINT, notice: hidden }, OLD_POINT];
    const read = "2 objetos se leyeron de versiones guardadas bajo marcas de borrado en s3:copias";
    d.restores.docs = { ...d.running("docs", "/home/ana/recuperado"), status: "ok", notice: read };
    const page = await openRestore(d);
    const newer = page.locator(`[data-point="${NEW_POINT.key}"]`);
    await newer.waitFor();
    expect(await newer.getByTestId("point-notice").innerText()).toBe(hidden);
    expect(await page.locator(`[data-point="${OLD_POINT.key}"]`).getByTestId("point-notice").count()).toBe(0);
    expect(await page.getByTestId("restore-progress").getByTestId("restore-notice").innerText()).toBe(read);
  });

  it("goes down by click, Enter and space, and up to the top, where it restores everything", async () => {
    const d = desktopWithPoints();
    const page = await openRestore(d);
    await page.locator(`[data-point="${NEW_POINT.key}"]`).click();
    const path = page.getByTestId("folder-path");
    const up = page.getByRole("button", { name: "← subir" });
    await page.getByRole("button", { name: "Restaurar todo…" }).waitFor();
    expect(await path.textContent()).toBe("/");
    expect(await up.isDisabled()).toBe(true);
    const row = (name: string) => page.locator(`[data-entry="${name}"]`);
    expect(await row("notas.txt").innerText()).toBe("notas.txt\n2 kB\n12 dic 2026, 09:05");
    // The folder sign is drawn by the page, not taken from an emoji font the desktop may lack.
    const sign = row("docs").getByRole("img", { name: "📁" });
    expect((await sign.boundingBox())?.width).toBeGreaterThan(8);
    expect(await row("notas.txt").getByRole("img").count()).toBe(0);
    expect(await emojiInText(page)).toEqual([]);

    await row("docs").click();
    await page.getByText("informe.pdf").waitFor();
    expect(await path.textContent()).toBe("/docs");
    await row("informe.pdf").click();
    expect(await path.textContent()).toBe("/docs");

    await row("2024").focus();
    await page.keyboard.press("Enter");
    await page.getByText("Carpeta vacía.").waitFor();
    expect(await path.textContent()).toBe("/docs/2024");
    await page.getByRole("button", { name: "Restaurar esta carpeta…" }).waitFor();
    await shoot(page, "restore-empty-folder");

    await up.click();
    await page.getByText("informe.pdf").waitFor();
    expect(await path.textContent()).toBe("/docs");
    await up.click();
    await page.getByText("notas.txt").waitFor();
    expect(await path.textContent()).toBe("/");
    expect(await up.isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Restaurar todo…" }).waitFor();

    await row("docs").focus();
    await page.keyboard.press(" ");
    await page.getByText("informe.pdf").waitFor();
    await shoot(page, "restore-folder");

    const browse = (dir: string) => `/v1/browse?job=docs&point=a3f9%2Fmanifests-files%2F1765713600&dir=${dir}`;
    expect(d.svc.paths("GET").filter((p) => p.startsWith("/v1/browse"))).toEqual([
      browse(""),
      browse("docs"),
      browse("docs%2F2024"),
      browse("docs"),
      browse(""),
      browse("docs"),
    ]);
  });

  it("restores the current folder into the picked folder, and sends nothing when the picker is closed", async () => {
    const d = desktopWithPoints();
    d.pickerAnswers = [null, "/home/ana/recuperado"];
    const page = await openRestore(d);
    await page.locator(`[data-point="${NEW_POINT.key}"]`).click();
    await page.locator('[data-entry="docs"]').click();
    const restore = page.getByRole("button", { name: "Restaurar esta carpeta…" });
    await restore.click();
    await expect.poll(() => d.pickerTitles.length).toBe(1);
    await restore.click();
    await expect.poll(() => d.svc.sent.filter((r) => r.path === "/v1/restore").length).toBe(1);
    expect(d.pickerTitles).toEqual(["¿Dónde restauro?", "¿Dónde restauro?"]);
    const sent = d.svc.sent.find((r) => r.path === "/v1/restore");
    expect(JSON.parse(sent?.body ?? "")).toEqual({
      job: "docs",
      point: NEW_POINT.key,
      folder: "docs",
      out: "/home/ana/recuperado",
    });
  });

  it("shows a refused restore in the error line", async () => {
    const d = desktopWithPoints();
    d.pickerAnswers = ["/home/ana/recuperado"];
    d.restoreError = "ya hay una restauración en curso del job docs";
    const page = await openRestore(d);
    await page.locator(`[data-point="${NEW_POINT.key}"]`).click();
    await page.getByRole("button", { name: "Restaurar todo…" }).click();
    await page.getByTestId("restore-error").getByText("ya hay una restauración en curso del job docs").waitFor();
  });

  it("shows the points failure and keeps waiting for points", async () => {
    const d = desktopWithPoints();
    d.pointsError = "manifiesto a3f9/manifests-files/1: cryptobox: autenticación fallida";
    const page = await openRestore(d);
    const error = page.getByTestId("restore-error");
    await error.getByText("Lo guardado en el destino está dañado o no es de este equipo", { exact: false }).waitFor();
    await error.getByRole("button", { name: "detalles" }).click();
    await error.getByText(d.pointsError).waitFor();
    await page.getByText("Cargando puntos…").waitFor();
  });

  it("follows a running restore: counts without a total or a percentage, then with both; cancels it", async () => {
    const d = desktopWithPoints();
    d.restores.docs = d.running("docs", "/home/ana/recuperado", { filesDone: 3, bytesDone: 1024 });
    const page = await openRestore(d);
    const card = page.getByTestId("restore-progress");
    await card.getByText("Restaurando en /home/ana/recuperado…").waitFor();
    await card.getByText("3 ficheros · 1 kB", { exact: true }).waitFor();
    expect(await card.textContent()).not.toContain(" de ");
    expect(await card.textContent()).not.toContain("%");

    d.restores.docs = d.running("docs", "/home/ana/recuperado", {
      filesDone: 12345,
      filesTotal: 23456,
      bytesDone: 1024,
      bytesTotal: 2048,
    });
    await card.getByText("12.345 ficheros · 1 kB de 2 kB · 50 %").waitFor();
    await shoot(page, "restore-running");

    const cancel = card.getByRole("button", { name: "cancelar" });
    expect(await cancel.getAttribute("title")).toBe("Se detiene en cuanto puede; lo ya restaurado se queda en el destino");
    d.cancelRestoreError = "no hay ninguna restauración en curso del job docs";
    await cancel.click();
    await page.getByRole("alert").getByText("No se pudo cancelar la restauración").waitFor();
    await page.getByRole("alert").getByText("no hay ninguna restauración en curso del job docs").waitFor();
    d.cancelRestoreError = "";
    await cancel.click();
    await expect.poll(() => page.getByRole("alert").count()).toBe(0);
    expect(d.svc.paths("POST").filter((p) => p.endsWith("/cancel"))).toEqual([
      "/v1/restore/docs/cancel",
      "/v1/restore/docs/cancel",
    ]);
  });

  it("ends with the done chip, the cancelled card or the failed card", async () => {
    const d = desktopWithPoints();
    d.restores.docs = { ...d.running("docs", "/home/ana/recuperado", { filesDone: 1234 }), status: "ok" };
    const page = await openRestore(d);
    const card = page.getByTestId("restore-progress");
    await card.getByText("Restauración terminada en /home/ana/recuperado · 1234 ficheros").waitFor();
    await shoot(page, "restore-ok");

    const cancelled = "cancelada; lo restaurado hasta ahora se queda en el destino";
    d.restores.docs = { ...d.restores.docs, status: "cancelled", error: cancelled };
    await card.getByText("Restauración cancelada").waitFor();
    expect(await card.innerText()).toBe(`Restauración cancelada\n${cancelled}`);

    d.restores.docs = { ...d.restores.docs, status: "error", error: "restore: sin espacio en el disco" };
    await card.getByText("La restauración NO se completó").waitFor();
    await card.getByText("No queda espacio en el disco donde se escribe.", { exact: false }).waitFor();
    await card.getByText("Lo que haya en el destino está incompleto: vuelve a lanzarla.").waitFor();
    await shoot(page, "restore-failed");
  });

  it("names the files a restore could not read, each with why, and how many more it did not name", async () => {
    const d = desktopWithPoints();
    const left = [
      { path: "docs/informe.pdf", reason: "damaged", detail: "chunk 3f2a de docs/informe.pdf: store: objeto no encontrado" },
      { path: "notas.txt", reason: "damaged", detail: "descifrar chunk 9c01 de notas.txt: cryptobox: autenticación fallida" },
    ];
    const error =
      "restore: 2 ficheros no se pudieron restaurar porque sus datos no se pueden leer de ningún destino " +
      `(el primero: ${left[0].detail})`;
    d.restores.docs = {
      ...d.running("docs", "/home/ana/recuperado", { filesDone: 40 }),
      status: "error",
      error,
      notRestored: [{ path: "dev/sda", reason: "device" }, ...left],
      notRestoredCounts: { damaged: 2, device: 1 },
    };
    const page = await openRestore(d);
    const card = page.getByTestId("restore-progress");
    const list = card.getByTestId("not-restored");
    await list.waitFor();
    expect(await list.innerText()).toBe(
      [
        "2 ficheros sin restaurar: sus datos no se pueden leer de ningún destino",
        left[0].path,
        left[0].detail,
        left[1].path,
        left[1].detail,
      ].join("\n"),
    );
    await card.getByText("Todo lo demás se restauró; volver a lanzarla no recupera los ficheros de la lista.").waitFor();
    expect(await card.getByTestId("restore-shortfalls").innerText()).toBe("1 sin restaurar · dispositivos: nunca se crean");
    await shoot(page, "restore-not-restored");

    // Of many, the service names the first; the card says how many more there are, and the list
    // scrolls inside the card rather than pushing the view down.
    const many = Array.from({ length: 1000 }, (_, i) => ({ path: `fotos/${i}.jpg`, reason: "damaged", detail: "store: objeto no encontrado" }));
    d.restores.docs = { ...d.restores.docs, notRestored: many, notRestoredCounts: { damaged: 1234 } };
    await card.getByText("1234 ficheros sin restaurar: sus datos no se pueden leer de ningún destino").waitFor();
    await card.getByText("y 234 más").waitFor();
    expect(await list.locator("li").count()).toBe(1000);
    expect((await card.boundingBox())?.height ?? 0).toBeLessThan(400);
  });

  it("with several jobs, the select changes the job and its points", async () => {
    const d = desktopWithPoints();
    d.svc.jobs = [job("docs"), job("mis fotos")];
    d.restores["mis fotos"] = { ...d.running("mis fotos", "/tmp/fotos"), status: "ok" };
    const page = await openRestore(d);
    await page.locator(`[data-point="${NEW_POINT.key}"]`).click();
    await page.getByTestId("folder").waitFor();
    expect(await page.getByTestId("restore-progress").count()).toBe(0);

    await page.getByLabel("Copia").selectOption("mis fotos");
    await page.getByText("Esta copia aún no tiene puntos.").waitFor();
    expect(await page.getByTestId("folder").count()).toBe(0);
    await page.getByText("Restauración terminada en /tmp/fotos · 0 ficheros").waitFor();
    expect(d.svc.paths("GET")).toContain("/v1/points?job=mis%20fotos");
  });

  it("shows the current folder's path whole in the smallest window", async () => {
    const d = desktopWithPoints();
    d.trees[NEW_POINT.key][""].push({ name: "Documentos", isDir: true, size: 0, mtime: "2026-12-13 18:40" });
    d.trees[NEW_POINT.key].Documentos = [{ name: "a.txt", isDir: false, size: 1, mtime: "2026-12-13 18:40" }];
    const page = await openRestore(d);
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize(size);
      await page.locator(`[data-point="${NEW_POINT.key}"]`).click();
      await page.locator('[data-entry="Documentos"]').click();
      await page.locator('[data-entry="a.txt"]').waitFor();
      const path = page.getByTestId("folder-path");
      expect(await path.innerText()).toBe("/Documentos");
      // Nothing of it is cut: its box holds all of its text.
      const fit = await path.evaluate((el) => ({ hidden: el.scrollWidth - el.clientWidth, width: el.getBoundingClientRect().width }));
      expect(fit.hidden).toBe(0);
      expect(fit.width).toBeGreaterThan(60);
      await page.getByRole("button", { name: "Restaurar esta carpeta…" }).waitFor();
    }
  });
});
