import { describe, expect, it } from "vitest";
import type { RunRow } from "../src/service/types";
import { audit, type Finding } from "./support/axe";
import { FakeDesktop } from "./support/fakeDesktop";
import { FakeEditor } from "./support/fakeEditor";
import { FakeService } from "./support/fakeService";
import { button, dialog, dropForm } from "./support/editorPage";
import { minutesAgo } from "./support/harness";
import { pagePerTest, type Page } from "./support/session";

// Every screen of the page, in the light and the dark scheme, through axe-core's
// WCAG 2 A and AA rules: nothing of serious or critical impact may remain.

const pages = pagePerTest();

const UNSET = "0001-01-01T00:00:00Z";
const job = (id: string, extra = {}) => ({ id, lastFired: UNSET, nextDue: UNSET, ...extra });
let nextRun = 500;
function run(jobId: string, status: string, minutes: number, detail?: RunRow["detail"]): RunRow {
  return {
    id: nextRun--,
    jobId,
    started: minutesAgo(minutes + 5),
    finished: status === "running" ? UNSET : minutesAgo(minutes),
    status,
    detail,
  };
}
const okDetail = { files: 12_345, filesReused: 12_000, bytesUploaded: 300_000_000, resumed: true, scrub: {} };

/** Audits the page as it stands now in both schemes; the findings are named by screen and scheme. */
async function auditBoth(page: Page, screen: string): Promise<string[]> {
  const out: string[] = [];
  for (const scheme of ["light", "dark"] as const) {
    const found: Finding[] = await audit(page, scheme);
    for (const f of found) out.push(`${screen} (${scheme}): ${f.rule} [${f.impact}] ${f.targets.join(", ")} — ${f.summary}`);
  }
  return out;
}

describe("accessibility audit", () => {
  it("gate screens: connecting and the service missing", async () => {
    const svc = new FakeService();
    const release = svc.holdSetupAnswers();
    svc.reachable = false;
    const page = await pages.open((c, a) => svc.command(c, a));
    await page.getByText("Conectando con el servicio…").waitFor();
    const found = await auditBoth(page, "probing");
    release();
    await page.getByRole("heading", { name: "El servicio de Velatra no responde" }).waitFor();
    found.push(...(await auditBoth(page, "down")));
    expect(found).toEqual([]);
  });

  it("key screens: setup, recovery key, unlock and start over", async () => {
    const svc = new FakeService();
    svc.configured = false;
    const page = await pages.open((c, a) => svc.command(c, a));
    await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor();
    const found = await auditBoth(page, "setup");
    await page.getByRole("button", { name: "Generar" }).click();
    found.push(...(await auditBoth(page, "setup generated")));
    await page.getByRole("button", { name: "Crear mis claves" }).click();
    await page.getByRole("heading", { name: "Tu clave de recuperación" }).waitFor();
    found.push(...(await auditBoth(page, "recovery key")));

    const locked = new FakeService();
    locked.locked = true;
    const unlock = await pages.open((c, a) => locked.command(c, a));
    await unlock.getByRole("heading", { name: "Desbloquear Velatra" }).waitFor();
    await unlock.getByLabel("Passphrase o clave de recuperación").fill("mal");
    await unlock.getByRole("button", { name: "Desbloquear" }).click();
    await unlock.getByText("no es correcta", { exact: false }).waitFor();
    found.push(...(await auditBoth(unlock, "unlock")));
    await unlock.getByRole("button", { name: /He perdido/ }).click();
    found.push(...(await auditBoth(unlock, "start over")));
    expect(found).toEqual([]);
  });

  it("home and activity with every kind of job and run", async () => {
    const svc = new FakeService();
    svc.jobs = [
      job("docs"),
      job("fotos"),
      job("correo", { late: true, nextDue: minutesAgo(90) }),
      job("roto", { configError: "json: cannot unmarshal" }),
      job("música"),
      job("nueva"),
    ];
    svc.running = ["música"];
    svc.progress = { música: { chunksProcessed: 5, chunksTotal: 10, bytesUploaded: 3_000_000 } };
    svc.runs = [
      run("música", "running", 0),
      run("docs", "error", 5, {
        error: "sink: fanout: destino primario lleno: write /media/usb/chunks-files/3b/fe/3bfe.tmp: no space left on device",
      }),
      run("fotos", "partial", 30, { ...okDetail, skipped: { total: 4, permission: 3, busy: 1 } }),
      run("docs", "ok", 60 * 24 * 2, okDetail),
      run("correo", "cancelled", 60 * 30, { error: "cancelado" }),
      run("fotos", "ok", 60 * 50, {
        ...okDetail,
        destinations: [{ id: "usb", degraded: true, error: "open /media/usb: no such file or directory" }],
        scrubError: "chunk 3bfe: HTTP 503",
      }),
    ];
    // Enough history for the activity list to scroll.
    for (let i = 0; i < 20; i++) svc.runs.push(run("fotos", "ok", 60 * 60 + i * 60 * 24, okDetail));
    const page = await pages.open((c, a) => svc.command(c, a));
    await page.getByText("Copiando ahora mismo…").waitFor();
    const found = await auditBoth(page, "home");
    await page.getByRole("button", { name: "Actividad" }).click();
    await page.getByRole("heading", { name: "Actividad" }).waitFor();
    found.push(...(await auditBoth(page, "activity")));

    const empty = await pages.open((c, a) => new FakeService().command(c, a));
    await empty.getByText("Sin copias configuradas todavía.").waitFor();
    found.push(...(await auditBoth(empty, "home without jobs")));
    expect(found).toEqual([]);
  });

  it("restore and settings", async () => {
    const d = new FakeDesktop();
    d.svc.jobs = [job("docs"), job("fotos")];
    const point = { key: "a3f9/manifests-files/1765713600", createdAt: minutesAgo(120), files: 1234, bytes: 300_000_000, skipped: 3 };
    d.points.docs = [point, { ...point, key: "a3f9/manifests-files/1765540800", createdAt: minutesAgo(3000), skipped: 0 }];
    d.trees[point.key] = {
      "": [
        { name: "Documentos", isDir: true, size: 0, mtime: "2026-12-13 18:40" },
        { name: "notas.txt", isDir: false, size: 2048, mtime: "2026-12-12 09:05" },
      ],
    };
    d.restores.docs = { ...d.running("docs", "/home/ana/recuperado", { filesDone: 10, filesTotal: 40, bytesDone: 5e6, bytesTotal: 1e7 }) };
    const page = await pages.openView("Recuperar", (c, a) => d.command(c, a));
    await page.locator(`[data-point="${point.key}"]`).click();
    await page.locator('[data-entry="notas.txt"]').waitFor();
    const found = await auditBoth(page, "restore");
    d.restores.docs = { ...d.restores.docs, status: "error", error: "restore: write /home/ana/recuperado/x: no space left on device" };
    await page.getByText("La restauración NO se completó").waitFor();
    found.push(...(await auditBoth(page, "restore failed")));
    d.restoreCheck = { existing: 7, newer: 2, names: ["notas.txt", "Documentos/carta.txt"], fresh: "/home/ana (copia del 14-12-2026 10.00)" };
    d.pickerAnswers = ["/home/ana"];
    await page.getByRole("button", { name: "Restaurar todo…" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Sustituir los 7 ficheros" }).waitFor();
    found.push(...(await auditBoth(page, "restore over existing files")));
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Ajustes" }).click();
    await page.getByRole("heading", { name: "Ajustes" }).waitFor();
    found.push(...(await auditBoth(page, "settings")));
    expect(found).toEqual([]);
  });

  it("job editor: every step, a destination form, the S3 form and the delete confirmation", async () => {
    const fake = new FakeEditor();
    fake.svc.jobs = [job("docs")];
    fake.configs.docs = {
      root: "/home/ana/docs",
      destinations: [
        { type: "fs", path: "/media/usb", id: "usb" },
        { type: "bridge", protocol: "sftp", host: "nas.local", user: "ana", pass: "x", id: "NAS" },
      ],
      schedule: { At: "22:00" },
      excludes: ["node_modules", "*.iso"],
    };
    fake.buckets = ["copias", "fotos"];
    fake.lock.copias = { supported: true, mode: "GOVERNANCE", days: 1, detail: "" };
    const page = await pages.open((c, a) => fake.command(c, a));
    page.setDefaultTimeout(5000);
    await page.locator('[data-job="docs"]').getByRole("button", { name: "editar" }).click();
    await dialog(page).getByText("¿Qué quieres proteger?").waitFor();
    await expect.poll(() => dialog(page).getByLabel("Carpeta a copiar").inputValue()).toBe("/home/ana/docs");
    const found = await auditBoth(page, "editor: what");
    await button(page, "Eliminar esta copia…").click();
    found.push(...(await auditBoth(page, "editor: delete")));
    await button(page, "No, mantener").click();
    await button(page, "Continuar").click();
    found.push(...(await auditBoth(page, "editor: when")));
    await button(page, /^Personalizar/).click();
    found.push(...(await auditBoth(page, "editor: custom schedule")));
    await button(page, /^Cada día/).click();
    await button(page, "Continuar").click();
    await dialog(page).getByText("¿Dónde guardo las copias?").waitFor();
    found.push(...(await auditBoth(page, "editor: where")));
    await dialog(page).getByRole("listitem").filter({ hasText: "NAS" }).getByRole("button", { name: "credenciales" }).click();
    found.push(...(await auditBoth(page, "editor: credentials")));
    await button(page, "Atrás").click();
    await dialog(page).locator('[data-provider="sftp"]').click();
    found.push(...(await auditBoth(page, "editor: server form")));
    await button(page, "Atrás").click();
    await dialog(page).locator('[data-provider="s3"]').click();
    await dialog(page).getByLabel("Endpoint").fill("https://s3.example.net");
    await dialog(page).getByLabel("Access key").fill("AKIA");
    await dialog(page).getByLabel("Secret key").fill("secreto");
    await button(page, "Conectar y listar buckets").click();
    await dialog(page).getByLabel(/^Bucket/).selectOption("copias");
    await dialog(page).getByText("Aplicar retención").waitFor();
    found.push(...(await auditBoth(page, "editor: S3 form")));
    await dropForm(page);
    await button(page, "Continuar").click();
    await dialog(page).getByRole("heading", { name: "Resumen" }).waitFor();
    found.push(...(await auditBoth(page, "editor: summary")));
    expect(found).toEqual([]);
  });
});
