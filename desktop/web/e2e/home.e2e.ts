import { describe, expect, it } from "vitest";
import type { RunRow } from "../src/service/types";
import { FakeService } from "./support/fakeService";
import { minutesAgo, shoot } from "./support/harness";
import { pagePerTest, type Page } from "./support/session";

const pages = pagePerTest();

const UNSET = "0001-01-01T00:00:00Z";
let nextId = 100;
function run(jobId: string, status: string, finishedMinutesAgo: number, detail?: RunRow["detail"]): RunRow {
  return {
    id: nextId--,
    jobId,
    started: minutesAgo(finishedMinutesAgo + 10),
    finished: status === "running" ? UNSET : minutesAgo(finishedMinutesAgo),
    status,
    detail,
  };
}
const job = (id: string, extra = {}) => ({ id, lastFired: UNSET, nextDue: UNSET, ...extra });

const openWith = (svc: FakeService) => pages.open((c, a) => svc.command(c, a));

const dotClass = (page: Page) => page.getByTestId("headline-dot").getAttribute("class");
const card = (page: Page, id: string) => page.locator(`[data-job="${id}"]`);

describe("home view", () => {
  it("without jobs: the grey dot, the invitation and one button", async () => {
    const svc = new FakeService();
    const page = await openWith(svc);
    await page.getByText("Sin copias configuradas todavía.").waitFor();
    expect(await dotClass(page)).toBe("dot idle");
    await page.getByText("Crea tu primera copia: eliges qué, cuándo y dónde, y Velatra se encarga cada día.").waitFor();
    expect(await page.getByRole("button", { name: "Nueva copia de seguridad" }).isVisible()).toBe(true);
    expect(await page.locator("[data-job]").count()).toBe(0);
    const version = page.getByText("v0.1.2 · abc1234", { exact: true });
    expect(await version.getAttribute("title")).toBe("Velatra v0.1.2 (abc1234 · 2026-01-31)");
    expect(await page.locator("nav button").allTextContents()).toEqual([
      "Inicio",
      "Recuperar",
      "Actividad",
      "Ajustes",
      "Nueva copia",
    ]);
    await shoot(page, "home-no-jobs");
  });

  it("with a job copying: the pulsing dot, progress, and cancel with the id encoded", async () => {
    const svc = new FakeService();
    svc.jobs = [job("docs"), job("mis fotos/á")];
    svc.running = ["mis fotos/á"];
    svc.progress = { "mis fotos/á": { chunksProcessed: 1, chunksTotal: 3, bytesUploaded: 1536 } };
    svc.runs = [run("mis fotos/á", "running", 0), run("docs", "error", 30, { error: "destino usb: sin espacio" })];
    const page = await openWith(svc);
    await page.getByText("Copiando ahora mismo…").waitFor();
    expect(await dotClass(page)).toBe("dot busy");
    await card(page, "mis fotos/á").getByText("copiando… 33 % · 1,5 kB subidos").waitFor();
    expect(await card(page, "docs").locator(".dot").getAttribute("class")).toBe("dot bad");
    await shoot(page, "home-running");

    svc.cancelError = "daemon: la copia ya terminó";
    await card(page, "mis fotos/á").getByRole("button", { name: "cancelar" }).click();
    await page.getByRole("alert").filter({ hasText: "No se pudo cancelar la copia" }).getByText("daemon: la copia ya terminó").waitFor();
    expect(svc.paths("POST")).toEqual(["/v1/jobs/mis%20fotos%2F%C3%A1/cancel"]);
    svc.cancelError = "";
    await card(page, "mis fotos/á").getByRole("button", { name: "cancelar" }).click();
    await expect.poll(() => page.getByText("No se pudo cancelar la copia").count()).toBe(0);
  });

  it("a disk its last run could not recognise: the page offers to take it for a new one and starts its copy", async () => {
    const svc = new FakeService();
    svc.jobs = [job("fotos/á")];
    const refused =
      "destino usb: destino no disponible: /media/usb no guarda las copias de este equipo (¿disco desconectado?); no se escribe nada allí";
    svc.runs = [run("fotos/á", "error", 5, { error: refused, unrecognized: ["usb"] })];
    svc.newDiskError = "daemon: base de datos ocupada";
    const page = await openWith(svc);
    const offer = page.locator('[data-new-disk="fotos/á"]');
    await offer.getByText("En el destino usb no está el disco de esta copia.", { exact: false }).waitFor();
    await shoot(page, "home-new-disk");
    const take = offer.getByRole("button", { name: "es un disco nuevo: empezar una copia aquí" });

    // A refusal is shown and the offer stays; no copy is started.
    await take.click();
    await offer.getByRole("alert").getByText("daemon: base de datos ocupada").waitFor();
    expect(svc.paths("POST")).toEqual(["/v1/jobs/fotos%2F%C3%A1/new-disk"]);

    svc.newDiskError = "";
    await take.click();
    await expect.poll(() => svc.paths("POST").slice(1)).toEqual(["/v1/jobs/fotos%2F%C3%A1/new-disk", "/v1/jobs/fotos%2F%C3%A1/run"]);
    expect(svc.sent.filter((r) => r.path.endsWith("/new-disk")).map((r) => r.body)).toEqual([
      JSON.stringify({ destination: "usb" }),
      JSON.stringify({ destination: "usb" }),
    ]);
    await expect.poll(() => offer.count()).toBe(0);
  });

  it("before the engine knows the total, a copying job shows when its run started, never as a copy made", async () => {
    const svc = new FakeService();
    svc.jobs = [job("docs")];
    svc.running = ["docs"];
    svc.progress = { docs: { chunksProcessed: 0, chunksTotal: 0, bytesUploaded: 0 } };
    svc.runs = [{ ...run("docs", "running", 0), started: minutesAgo(3) }];
    const page = await openWith(svc);
    await card(page, "docs").getByText("copiando… (empezó hace 3 min)").waitFor();
    expect(await card(page, "docs").textContent()).not.toContain("última copia");
  });

  it("a late job: the warning headline and when it was due", async () => {
    const svc = new FakeService();
    svc.jobs = [job("docs", { late: true, nextDue: minutesAgo(125) }), job("fotos")];
    svc.runs = [run("fotos", "ok", 5, { files: 10, filesReused: 10, bytesUploaded: 0 }), run("docs", "ok", 26 * 60)];
    const page = await openWith(svc);
    await page.getByText("Hay copias con retraso: no se están ejecutando cuando tocaba.").waitFor();
    expect(await dotClass(page)).toBe("dot late");
    await card(page, "docs").getByText("con retraso: tocaba hace 2 h · última copia buena ayer").waitFor();
    await card(page, "fotos").getByText("al día — sin cambios que subir").waitFor();
    await shoot(page, "home-late");
  });

  it("a failed job, a job with warnings and a broken configuration", async () => {
    const svc = new FakeService();
    svc.jobs = [job("docs"), job("fotos"), job("roto", { configError: "json: cannot unmarshal" })];
    svc.runs = [
      run("docs", "error", 3, {
        error: "sink: fanout: destino primario usb: write /media/ana/USB/chunks-files/3b/fe/3bfe9a.tmp: no space left on device",
      }),
      run("fotos", "partial", 8, { files: 40, filesReused: 2, bytesUploaded: 3_000_000, resumed: true }),
      run("docs", "ok", 2 * 24 * 60),
    ];
    const page = await openWith(svc);
    await page.getByText("Atención: la última copia falló.").waitFor();
    expect(await dotClass(page)).toBe("dot bad");
    await card(page, "roto").getByText("configuración ilegible: esta copia NO se está ejecutando").waitFor();
    // The failed job says so, why in a few words, and when its last good copy was made.
    const docs = card(page, "docs");
    await docs.getByText("la última copia falló hace 3 min: sin espacio en el disco · última copia buena hace 2 días").waitFor();
    expect(await docs.locator(".dot").getAttribute("class")).toBe("dot bad");
    await card(page, "fotos").getByText("última copia hace 8 min, con avisos (reanudada)").waitFor();
    await card(page, "fotos").getByText("3 MB subidos").waitFor();
    await shoot(page, "home-failed");
    await card(page, "fotos").getByRole("button", { name: "ver avisos" }).click();
    await page.getByRole("heading", { name: "Actividad" }).waitFor();
    await page.getByRole("button", { name: "Inicio" }).click();
    await docs.getByRole("button", { name: "qué pasó" }).click();
    await page.getByRole("heading", { name: "Actividad" }).waitFor();
  });

  it("during the very first run nothing reads as a copy made, and a first run that failed says there is none", async () => {
    const svc = new FakeService();
    svc.jobs = [job("docs")];
    svc.running = ["docs"];
    svc.runs = [{ ...run("docs", "running", 0), started: minutesAgo(0) }];
    const page = await openWith(svc);
    await card(page, "docs").getByText("copiando… (empezó hace un momento)").waitFor();
    svc.running = [];
    svc.runs = [run("docs", "error", 0, { error: "destino wasabi: s3 HeadObject: HTTP 403 SignatureDoesNotMatch: la clave secreta no corresponde a la clave de acceso (request id 17A3F)" })];
    await card(page, "docs")
      .getByText("la última copia falló hace un momento: usuario o clave rechazados · aún ninguna copia buena")
      .waitFor();
    expect(await card(page, "docs").textContent()).not.toContain("última copia hace");
  });

  it("all copied: the last good copy's time", async () => {
    const svc = new FakeService();
    svc.jobs = [job("docs"), job("fotos")];
    svc.runs = [run("docs", "cancelled", 1, { error: "cancelado" }), run("fotos", "ok", 5, { files: 3, filesReused: 0, bytesUploaded: 1024 })];
    const page = await openWith(svc);
    await page.getByText("Todo protegido. Última copia hace 5 min.").waitFor();
    expect(await dotClass(page)).toBe("dot ok");
    await shoot(page, "home-ok");
  });

  it("an unreadable history: its headline, the alert and unknown job states", async () => {
    const svc = new FakeService();
    svc.jobs = [job("docs")];
    svc.runsError = "state: disco lleno";
    const page = await openWith(svc);
    await page.getByText("No se puede leer el historial de copias.").waitFor();
    await page
      .getByRole("alert")
      .getByText(
        "state: disco lleno. Tus copias pueden estar perfectamente: lo que falla es la lectura del historial, no la protección. No se puede confirmar el estado hasta que se resuelva.",
      )
      .waitFor();
    await card(page, "docs").getByText("estado desconocido").waitFor();
    await shoot(page, "home-history-error");
  });

  it("a service that cannot make copies says so above all, and not once it can again", async () => {
    const svc = new FakeService();
    svc.jobs = [job("docs")];
    svc.runs = [run("docs", "ok", 5, { files: 3, filesReused: 0, bytesUploaded: 1024 })];
    svc.problem =
      "la carpeta de trabajo /home/ana/.local/share/Velatra se ha quedado sin espacio (disco lleno): no se hace ninguna copia hasta que se libere espacio en ese disco";
    const page = await openWith(svc);
    await page.getByText("El servicio no puede hacer copias ahora.").waitFor();
    expect(await dotClass(page)).toBe("dot bad");
    await page
      .getByRole("alert")
      .filter({ hasText: "El servicio no puede hacer copias" })
      .getByText(svc.problem)
      .waitFor();
    await shoot(page, "home-service-problem");

    svc.problem = "";
    await page.getByText("Todo protegido. Última copia hace 5 min.").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
  });
});
