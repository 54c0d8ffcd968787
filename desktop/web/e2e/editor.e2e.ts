import { describe, expect, it } from "vitest";
import type { Config } from "../src/editor/records";
import { REGENERABLE_EXCLUDES } from "../src/editor/rules";
import { FakeEditor } from "./support/fakeEditor";
import { button, dialog, field } from "./support/editorPage";
import { shoot } from "./support/harness";
import { pagePerTest, type Page } from "./support/session";

const pages = pagePerTest();

const UNSET = "0001-01-01T00:00:00Z";
const job = (id: string) => ({ id, lastFired: UNSET, nextDue: UNSET });

async function openWith(fake: FakeEditor) {
  const page = await pages.open((c, a) => fake.command(c, a));
  // A step that cannot happen fails in seconds, naming what it waited for.
  page.setDefaultTimeout(5000);
  return page;
}

const continuar = (page: Page) => button(page, "Continuar");
const currentStep = (page: Page) => dialog(page).locator('[aria-current="step"]').textContent();

/** Adds a folder destination through its form: pick, check, add. */
async function addFolderDest(page: Page, fake: FakeEditor, folder: string) {
  fake.picks.push(folder);
  await dialog(page).locator('[data-provider="fs"]').click();
  await button(page, "Elegir…").click();
  await button(page, "Comprobar destino").click();
  await button(page, "Añadir destino").click();
}

describe("job editor: a new job", () => {
  it("from a folder: exclusions, the default schedule, a checked destination, then created and run", async () => {
    const fake = new FakeEditor();
    fake.mail = [
      { kind: "thunderbird", path: "C:\\Users\\ana\\AppData\\Roaming\\Thunderbird\\Profiles", backup: true },
      { kind: "outlook-new", path: "C:\\Users\\ana\\AppData\\Local\\Microsoft\\Olk", backup: false, note: "Nuevo Outlook detectado: su caché no es restaurable; configura el colector IMAP/Graph para este buzón" },
    ];
    const page = await openWith(fake);
    await page.getByRole("button", { name: "Nueva copia de seguridad" }).click();
    expect(await currentStep(page)).toBe("1. Qué");
    await dialog(page).getByText("¿Qué quieres proteger?").waitFor();
    await dialog(page).getByText("Correo detectado en este equipo").waitFor();
    await dialog(page).getByText("Nuevo Outlook detectado: su caché no es restaurable", { exact: false }).waitFor();
    expect(await continuar(page).isDisabled()).toBe(true);
    expect(await dialog(page).getByRole("checkbox").isChecked()).toBe(true);

    fake.picks.push(null);
    await button(page, "Elegir carpeta…").click();
    expect(await dialog(page).getByLabel("Carpeta a copiar").inputValue()).toBe("");
    fake.picks.push("D:\\Fotos");
    await button(page, "Elegir carpeta…").click();
    await expect.poll(() => dialog(page).getByLabel("Carpeta a copiar").inputValue()).toBe("D:\\Fotos");

    const own = dialog(page).getByPlaceholder("añadir…");
    expect(await button(page, "+ excluir").isDisabled()).toBe(true);
    await own.fill("  *.iso ");
    await own.press("Enter");
    await own.fill("Descargas");
    await button(page, "+ excluir").click();
    await own.fill("*.iso");
    await own.press("Enter");
    expect(await dialog(page).locator(".chip.warn.mono").allTextContents()).toEqual(["*.iso×", "Descargas×"]);
    await dialog(page).getByRole("button", { name: "quitar exclusión Descargas" }).click();
    // The box shows, before saving, every name it leaves out and the file ending.
    const listed = dialog(page).locator("#regenerables-list code");
    expect(await listed.allTextContents()).toEqual(REGENERABLE_EXCLUDES.map((p) => p.replace(/^\*/, "")));
    await dialog(page).getByText("esté donde esté (también dentro de otras carpetas, como Clientes/build)", { exact: false }).waitFor();
    await shoot(page, "editor-new-what");

    await continuar(page).click();
    expect(await currentStep(page)).toBe("2. Cuándo");
    expect(await button(page, /^Cada día/).getAttribute("aria-pressed")).toBe("true");
    expect(await dialog(page).getByLabel("A qué hora").inputValue()).toBe("22:00");
    await continuar(page).click();

    expect(await currentStep(page)).toBe("3. Dónde");
    expect(await continuar(page).isDisabled()).toBe(true);
    await addFolderDest(page, fake, "E:\\Copias");
    const dests = dialog(page).getByRole("list", { name: "Destinos" }).getByRole("listitem");
    await dests.filter({ hasText: "Copias" }).getByText("borrable").waitFor();
    expect(fake.body("/v1/destinations/probe")).toEqual({ type: "fs", path: "E:\\Copias", id: "Copias" });
    await shoot(page, "editor-new-where");
    await continuar(page).click();

    expect(await currentStep(page)).toBe("4. Resumen");
    await dialog(page).getByText("Copiaré Fotos cada día a las 22:00 a Copias.", { exact: true }).waitFor();
    await dialog(page).getByText("Ningún destino es inmutable: un atacante con acceso podría borrar las copias").waitFor();
    expect(await dialog(page).getByTestId("summary-exclusions").textContent()).toBe(
      `Sin copiar: ${REGENERABLE_EXCLUDES.join(", ")} y *.iso.`,
    );
    await shoot(page, "editor-new-summary");
    await button(page, "Crear y ejecutar ahora").click();
    await dialog(page).waitFor({ state: "detached" });

    expect(fake.posts()).toEqual(["/v1/destinations/probe", "/v1/jobs", "/v1/jobs/fotos/run"]);
    expect(fake.body("/v1/jobs")).toEqual({
      id: "fotos",
      config: {
        root: "D:\\Fotos",
        destinations: [{ type: "fs", path: "E:\\Copias", id: "Copias" }],
        schedule: { At: "22:00" },
        excludes: [...REGENERABLE_EXCLUDES, "*.iso"],
      },
    });
    const run = fake.svc.sent.find((r) => r.path === "/v1/jobs/fotos/run");
    expect(run?.body).toBeUndefined();
  });

  it("takes the next free id instead of replacing a job; after a failed run a new press repeats both for the same job", async () => {
    const fake = new FakeEditor();
    fake.svc.jobs = [job("fotos"), job("fotos-2")];
    fake.mailError = "no se pudo conectar con velatrad";
    const page = await openWith(fake);
    await page.getByRole("button", { name: "Nueva copia", exact: true }).click();
    await dialog(page)
      .getByText(
        "No se pudo comprobar si hay correo en este equipo (no se pudo conectar con velatrad). Puedes seguir; revísalo después en Ajustes.",
      )
      .waitFor();
    fake.picks.push("/home/ana/Fotos");
    await button(page, "Elegir carpeta…").click();
    await dialog(page).getByRole("checkbox").uncheck();
    await continuar(page).click();
    await continuar(page).click();
    await addFolderDest(page, fake, "/media/usb");
    await continuar(page).click();

    fake.runError = "daemon: el equipo está bloqueado: hace falta la passphrase (o el setup inicial)";
    await button(page, "Crear y ejecutar ahora").click();
    await dialog(page).getByText("Velatra está bloqueado: escribe tu passphrase para que las copias vuelvan a ejecutarse.").waitFor();
    expect(await button(page, "Crear y ejecutar ahora").isEnabled()).toBe(true);
    fake.runError = "";
    await button(page, "Crear y ejecutar ahora").click();
    await dialog(page).waitFor({ state: "detached" });

    expect(fake.posts()).toEqual([
      "/v1/destinations/probe",
      "/v1/jobs",
      "/v1/jobs/fotos-3/run",
      "/v1/jobs",
      "/v1/jobs/fotos-3/run",
    ]);
    expect(fake.body("/v1/jobs")).toEqual({
      id: "fotos-3",
      config: { root: "/home/ana/Fotos", destinations: [{ type: "fs", path: "/media/usb", id: "usb" }], schedule: { At: "22:00" } },
    });
    expect(fake.svc.jobs.map((j) => j.id)).toEqual(["fotos", "fotos-2", "fotos-3"]);
  });

  it("schedule step: week buttons, hours, month days and the sentence they make", async () => {
    const fake = new FakeEditor();
    const page = await openWith(fake);
    await page.getByRole("button", { name: "Nueva copia", exact: true }).click();
    fake.picks.push("C:\\Users\\ana\\Documentos");
    await button(page, "Elegir carpeta…").click();
    await continuar(page).click();

    await dialog(page).getByLabel("A qué hora").fill("");
    expect(await continuar(page).isDisabled()).toBe(true);
    await button(page, /^Personalizar/).click();
    await dialog(page).getByText("Elige al menos un día.").waitFor();
    expect(await continuar(page).isDisabled()).toBe(true);

    const day = (letter: string) => button(page, letter);
    await day("L").click();
    const lunes = dialog(page).getByRole("group", { name: "Lunes" });
    expect(await lunes.locator(".chip").allTextContents()).toEqual(["09:00×"]);
    await lunes.getByLabel("nueva hora de Lunes").fill("18:30");
    await lunes.getByRole("button", { name: "+ hora" }).click();
    await lunes.getByLabel("nueva hora de Lunes").fill("07:05");
    await lunes.getByRole("button", { name: "+ hora" }).click();
    expect(await lunes.locator(".chip").allTextContents()).toEqual(["07:05×", "09:00×", "18:30×"]);
    await lunes.getByRole("button", { name: "quitar 09:00 de Lunes" }).click();
    await day("D").click();
    await day("M").click();
    expect(await dialog(page).getByRole("group", { name: "Domingo" }).locator(".chip").allTextContents()).toEqual(["07:05×", "18:30×"]);
    expect(await dialog(page).getByRole("group", { name: "Martes" }).locator(".chip").allTextContents()).toEqual(["07:05×", "18:30×"]);
    expect(await day("M").getAttribute("aria-pressed")).toBe("true");
    // The rows follow the week, Monday first and Sunday last.
    expect(await dialog(page).getByRole("group").evaluateAll((gs) => gs.map((g) => g.getAttribute("aria-label")))).toEqual([
      "Lunes",
      "Martes",
      "Domingo",
    ]);
    await day("M").click();
    for (const name of ["quitar 07:05 de Domingo", "quitar 18:30 de Domingo"]) {
      await dialog(page).getByRole("button", { name }).click();
    }
    await shoot(page, "editor-schedule-week");
    await continuar(page).click();
    await addFolderDest(page, fake, "E:\\Copias");
    await continuar(page).click();
    await dialog(page).getByText("Copiaré Documentos cada lunes a las 07:05 y 18:30 a Copias.", { exact: true }).waitFor();

    await button(page, "Atrás").click();
    await button(page, "Atrás").click();
    await button(page, "del mes").click();
    const days = dialog(page).getByLabel("Días del mes");
    await days.fill("15, 1, 15, 40");
    expect(await days.inputValue()).toBe("15, 1, 15, 40");
    // The daily time was emptied above: month days need hours of their own now.
    expect(await continuar(page).isDisabled()).toBe(true);
    await dialog(page).getByRole("group", { name: "A qué horas" }).getByRole("button", { name: "+ hora" }).click();
    await shoot(page, "editor-schedule-month");
    await continuar(page).click();
    await continuar(page).click();
    await dialog(page).getByText("Copiaré Documentos el día 15 y 1 de cada mes a las 09:00 a Copias.", { exact: true }).waitFor();
    await button(page, "Crear y ejecutar ahora").click();
    await dialog(page).waitFor({ state: "detached" });
    expect((fake.body("/v1/jobs") as { config: Config }).config.schedule).toEqual({ MonthDays: [15, 1], Hours: ["09:00"] });
  });
});

describe("job editor: times of day", () => {
  it("are typed and shown on a 24-hour clock in an English environment", async () => {
    const fake = new FakeEditor();
    const page = await openWith(fake);
    expect(await page.evaluate(() => navigator.language)).toBe("en-US");
    await page.getByRole("button", { name: "Nueva copia", exact: true }).click();
    fake.picks.push("D:\\Fotos");
    await button(page, "Elegir carpeta…").click();
    await continuar(page).click();

    const hora = dialog(page).getByLabel("A qué hora");
    expect(await hora.inputValue()).toBe("22:00");
    expect(await hora.getAttribute("type")).not.toBe("time");
    for (const [typed, shown] of [
      ["9", "09:00"],
      ["21.30", "21:30"],
      ["0705", "07:05"],
    ]) {
      await hora.fill(typed);
      await hora.blur();
      expect(await hora.inputValue()).toBe(shown);
    }
    for (const wrong of ["9 PM", "24:00", "12:7"]) {
      await hora.fill(wrong);
      expect(await continuar(page).isDisabled()).toBe(true);
      expect(await hora.getAttribute("aria-invalid")).toBe("true");
    }
    await hora.fill("18:45");
    await shoot(page, "editor-schedule-24h");

    await button(page, /^Personalizar/).click();
    await button(page, "V").click();
    const viernes = dialog(page).getByRole("group", { name: "Viernes" });
    const nueva = viernes.getByLabel("nueva hora de Viernes");
    expect(await nueva.inputValue()).toBe("09:00");
    await nueva.fill("7 PM");
    await viernes.getByRole("button", { name: "+ hora" }).click();
    expect(await viernes.locator(".chip").allTextContents()).toEqual(["09:00×"]);
    await nueva.fill("1930");
    await viernes.getByRole("button", { name: "+ hora" }).click();
    expect(await viernes.locator(".chip").allTextContents()).toEqual(["09:00×", "19:30×"]);
    await continuar(page).click();
    await addFolderDest(page, fake, "E:\\Copias");
    await continuar(page).click();
    await dialog(page).getByText("Copiaré Fotos cada viernes a las 09:00 y 19:30 a Copias.", { exact: true }).waitFor();
  });
});

describe("job editor: a stored job", () => {
  const thirteen = REGENERABLE_EXCLUDES.filter((p) => p !== ".gradle");
  const stored: Config = {
    root: "C:\\Users\\ana\\Documentos",
    excludes: [...thirteen, "*.iso"],
    destinations: [
      { id: "USB", type: "fs", path: "E:\\Copias" },
      {
        id: "Wasabi",
        type: "s3",
        endpoint: "https://s3.eu-central-1.wasabisys.com",
        region: "eu-central-1",
        bucket: "copias-ana",
        prefix: "equipo/",
        accessKeyId: "AK",
        secretAccessKey: "SK",
        throttleMbps: 2.5,
      },
    ],
    policy: "all",
    workers: 2,
    schedule: {
      Every: 3_600_000_000_000,
      At: "",
      Hours: null,
      Weekdays: null,
      MonthDays: null,
      Slots: null,
      WindowStart: "08:00",
      WindowEnd: "20:00",
      RequireAC: true,
      JitterMax: 0,
    },
    scrubEvery: 5,
    mail: [{ name: "trabajo", host: "imap.ejemplo.es", port: 993, user: "ana", pass: "secreto", folders: ["INBOX"] }],
  };

  function fakeWithStored() {
    const fake = new FakeEditor();
    fake.svc.jobs = [job("docs")];
    fake.configs.docs = structuredClone(stored);
    fake.probe = (d) =>
      d.id === "USB"
        ? { ok: true, immutable: true, detail: "inmutable: el borrado está denegado por Object Lock" }
        : { ok: false, immutable: false, detail: "destino caído: tiempo agotado" };
    return fake;
  }

  async function openEditor(fake: FakeEditor) {
    const page = await openWith(fake);
    await page.locator('[data-job="docs"]').getByRole("button", { name: "editar" }).click();
    await dialog(page).getByText("Editando la copia «docs»").waitFor();
    await expect.poll(() => dialog(page).getByLabel("Carpeta a copiar").inputValue()).toBe(stored.root);
    return page;
  }

  it("keeps what the editor does not show and sends the schedule it does", async () => {
    const fake = fakeWithStored();
    const page = await openEditor(fake);
    expect(await dialog(page).getByRole("checkbox").isChecked()).toBe(false);
    expect(await dialog(page).locator(".chip.warn.mono").count()).toBe(14);
    await continuar(page).click();
    expect(await button(page, /^Cada día/).getAttribute("aria-pressed")).toBe("true");
    expect(await dialog(page).getByLabel("A qué hora").inputValue()).toBe("22:00");
    await continuar(page).click();
    const listed = dialog(page).getByRole("listitem");
    await listed.filter({ hasText: "USB" }).getByText("inmutable").waitFor();
    expect(await listed.filter({ hasText: "USB" }).getByRole("img", { name: "🔒" }).count()).toBe(1);
    const wasabi = listed.filter({ hasText: "Wasabi" }).getByText("no se pudo comprobar");
    await wasabi.waitFor();
    expect(await wasabi.getAttribute("title")).toBe("destino caído: tiempo agotado");
    await shoot(page, "editor-edit-where");
    await continuar(page).click();
    await dialog(page).getByText("Copiaré Documentos cada día a las 22:00 a USB (inmutable) y Wasabi.", { exact: true }).waitFor();
    expect(await dialog(page).getByText("Ningún destino es inmutable", { exact: false }).count()).toBe(0);
    await button(page, "Guardar cambios").click();
    await dialog(page).waitFor({ state: "detached" });

    // One check per stored destination, each sent as stored; then the save alone, no run.
    const probes = fake.svc.sent.filter((r) => r.path === "/v1/destinations/probe").map((r) => JSON.parse(r.body ?? ""));
    expect(probes).toEqual(expect.arrayContaining(stored.destinations ?? []));
    expect(fake.posts().filter((p) => p !== "/v1/destinations/probe")).toEqual(["/v1/jobs"]);
    expect(fake.body("/v1/jobs")).toEqual({ id: "docs", config: { ...stored, schedule: { At: "22:00" } } });
  });

  it("changes an S3 destination's retention where it is listed, and lets no second destination in under a taken name", async () => {
    const fake = fakeWithStored();
    fake.lock["copias-ana"] = { supported: true, mode: "COMPLIANCE", days: 30, detail: "" };
    fake.buckets = ["copias-ana"];
    const page = await openEditor(fake);
    await continuar(page).click();
    await continuar(page).click();
    const listed = dialog(page).getByRole("list", { name: "Destinos" }).getByRole("listitem");
    await listed.filter({ hasText: "Wasabi" }).getByText("no se pudo comprobar").waitFor();
    expect(await listed.filter({ hasText: "USB" }).getByRole("button", { name: "retención" }).count()).toBe(0);
    expect(await listed.count()).toBe(2);

    await listed.filter({ hasText: "Wasabi" }).getByRole("button", { name: "retención" }).click();
    await dialog(page).getByRole("heading", { name: "Retención de «Wasabi»" }).waitFor();
    const panel = dialog(page).getByRole("region", { name: "Inmutabilidad" });
    await panel.getByText("COMPLIANCE · 30 días").waitFor();
    const creds = {
      endpoint: "https://s3.eu-central-1.wasabisys.com",
      region: "eu-central-1",
      accessKeyId: "AK",
      secretAccessKey: "SK",
    };
    expect(fake.body("/v1/destinations/lock-status")).toEqual({ ...creds, bucket: "copias-ana" });
    await field(page, "Modo").selectOption("governance");
    await panel.getByRole("note").getByText("conserva su bloqueo COMPLIANCE", { exact: false }).waitFor();
    await field(page, "Días de retención").fill("20");
    await shoot(page, "editor-edit-retention");
    await panel.getByRole("button", { name: "Aplicar retención" }).click();
    await panel.getByText("GOVERNANCE · 20 días").waitFor();
    expect(fake.body("/v1/destinations/set-retention")).toEqual({
      ...creds,
      bucket: "copias-ana",
      days: 20,
      mode: "governance",
      confirmCompliance: false,
    });
    // Back in the list, the destination is checked again with its new retention.
    fake.probe = () => ({ ok: true, immutable: true, detail: "inmutable: el borrado está denegado por Object Lock" });
    await button(page, "Hecho").click();
    await listed.filter({ hasText: "Wasabi" }).getByText("inmutable").waitFor();
    expect(await listed.count()).toBe(2);

    // The same bucket added again under the same name: refused, with the reason.
    await dialog(page).locator('[data-provider="wasabi"]').click();
    await field(page, "Access key").fill("AK");
    await field(page, "Secret key").fill("SK");
    await button(page, "Conectar y listar buckets").click();
    await field(page, "Bucket (1 encontrado)").selectOption("copias-ana");
    await button(page, "Comprobar destino").click();
    const clash = dialog(page).getByRole("alert");
    await clash.getByText("Ya hay un destino «Wasabi» en esta copia. Ponle otro nombre:", { exact: false }).waitFor();
    await clash.getByText("usa «retención» en la lista de destinos", { exact: false }).waitFor();
    expect(await button(page, "Añadir destino").isDisabled()).toBe(true);
    await field(page, "Nombre (cómo lo verás en Velatra)").fill("Wasabi Tokio");
    await button(page, "Comprobar destino").click();
    await button(page, "Añadir destino").click();
    expect(await listed.count()).toBe(3);

    await continuar(page).click();
    await button(page, "Guardar cambios").click();
    await dialog(page).waitFor({ state: "detached" });
    const saved = (fake.body("/v1/jobs") as { config: Config }).config.destinations ?? [];
    expect(saved.map((d) => d.id)).toEqual(["USB", "Wasabi", "Wasabi Tokio"]);
    expect(saved.some((d) => "probed" in d)).toBe(false);
  });

  it("a stored job with two destinations under one name is saved only once one of them is gone", async () => {
    const fake = fakeWithStored();
    fake.configs.docs.destinations = [
      { id: "USB", type: "fs", path: "E:\\Copias" },
      { id: "USB", type: "fs", path: "F:\\Copias" },
    ];
    const page = await openEditor(fake);
    await continuar(page).click();
    await continuar(page).click();
    await dialog(page)
      .getByRole("alert")
      .getByText("Hay dos destinos «USB» en esta copia: Velatra distingue los destinos por su nombre", { exact: false })
      .waitFor();
    expect(await continuar(page).isDisabled()).toBe(true);
    await dialog(page).getByRole("list", { name: "Destinos" }).getByRole("listitem").nth(1).getByRole("button", { name: "quitar" }).click();
    expect(await dialog(page).getByRole("alert").count()).toBe(0);
    await continuar(page).click();
    await button(page, "Guardar cambios").click();
    await dialog(page).waitFor({ state: "detached" });
    expect((fake.body("/v1/jobs") as { config: Config }).config.destinations).toEqual([
      { id: "USB", type: "fs", path: "E:\\Copias" },
    ]);
  });

  it("changes a destination's rotated key where it is listed, checking it again, and keeps the rest of it", async () => {
    const fake = fakeWithStored();
    const refused = "s3 HeadObject: HTTP 403 SignatureDoesNotMatch: la clave secreta no corresponde a la clave de acceso (request id 17A3F)";
    fake.probe = (d) =>
      d.type === "fs" || d.secretAccessKey === "SK-nueva"
        ? { ok: true, immutable: false, detail: "lectura y escritura correctas" }
        : { ok: false, immutable: false, detail: refused };
    const page = await openEditor(fake);
    await continuar(page).click();
    await continuar(page).click();
    const wasabi = dialog(page).getByRole("listitem").filter({ hasText: "Wasabi" });
    await wasabi.getByText("no se pudo comprobar").waitFor();
    expect(await dialog(page).getByRole("listitem").filter({ hasText: "USB" }).getByRole("button", { name: "credenciales" }).count()).toBe(0);
    await wasabi.getByRole("button", { name: "credenciales" }).click();
    await dialog(page).getByText("Credenciales de «Wasabi»").waitFor();
    const secret = field(page, "Secret key");
    expect(await secret.getAttribute("type")).toBe("password");
    expect(await secret.inputValue()).toBe("SK");
    expect(await field(page, "Access key").inputValue()).toBe("AK");

    // The stored key is refused: the check says so in words, and nothing can be saved.
    await button(page, "Comprobar destino").click();
    await dialog(page).getByText("El destino ha rechazado el usuario o la clave.", { exact: false }).waitFor();
    expect(await button(page, "Guardar credenciales").count()).toBe(0);

    await secret.fill("SK-nueva");
    await button(page, "Comprobar destino").click();
    await button(page, "Guardar credenciales").click();
    await wasabi.getByText("borrable").waitFor();
    expect(await dialog(page).getByRole("list", { name: "Destinos" }).getByRole("listitem").count()).toBe(2);
    await continuar(page).click();
    await button(page, "Guardar cambios").click();
    await dialog(page).waitFor({ state: "detached" });

    const probes = fake.svc.sent.filter((r) => r.path === "/v1/destinations/probe").map((r) => JSON.parse(r.body ?? ""));
    expect(probes[probes.length - 1]).toEqual({ ...stored.destinations?.[1], secretAccessKey: "SK-nueva" });
    const saved = (fake.body("/v1/jobs") as { config: Config }).config;
    expect(saved.destinations).toEqual([stored.destinations?.[0], { ...stored.destinations?.[1], secretAccessKey: "SK-nueva" }]);
  });

  it("a stored job that cannot be read cannot be saved over", async () => {
    const fake = new FakeEditor();
    fake.svc.jobs = [job("docs")];
    const page = await openWith(fake);
    await page.locator('[data-job="docs"]').getByRole("button", { name: "editar" }).click();
    await dialog(page).getByText('state: no existe la copia "docs"').waitFor();
    fake.picks.push("D:\\Otra");
    await button(page, "Elegir carpeta…").click();
    await continuar(page).click();
    await continuar(page).click();
    await addFolderDest(page, fake, "E:\\");
    await continuar(page).click();
    expect(await button(page, "Guardar cambios").isDisabled()).toBe(true);
  });

  it("deletes after a confirmation, and shows the service's refusal", async () => {
    const fake = fakeWithStored();
    const page = await openEditor(fake);
    await button(page, "Eliminar esta copia…").click();
    const confirm = dialog(page).getByRole("alertdialog");
    await confirm
      .getByText(
        "Dejará de programarse. Lo YA copiado en los destinos no se borra, pero Recuperar dejará de listarlo hasta que vuelvas a dar de alta ese destino.",
      )
      .waitFor();
    await shoot(page, "editor-delete");
    await button(page, "No, mantener").click();
    expect(await confirm.count()).toBe(0);

    fake.deleteError = "state: base de datos bloqueada";
    await button(page, "Eliminar esta copia…").click();
    await button(page, "Sí, eliminar la copia").click();
    await dialog(page).getByText("state: base de datos bloqueada").waitFor();
    fake.deleteError = "";
    await button(page, "Sí, eliminar la copia").click();
    await dialog(page).waitFor({ state: "detached" });
    expect(fake.posts().filter((p) => p !== "/v1/destinations/probe")).toEqual(["/v1/jobs/docs/delete", "/v1/jobs/docs/delete"]);
    expect(fake.configs.docs).toBeUndefined();
  });

  it("Escape steps back out of a confirmation or a destination form, then closes the editor without saving", async () => {
    const fake = new FakeEditor();
    fake.svc.jobs = [job("docs")];
    fake.configs.docs = { root: "/home/ana/docs", destinations: [{ type: "fs", path: "/media/usb", id: "usb" }], schedule: { At: "22:00" } };
    const page = await openWith(fake);
    const editar = page.locator('[data-job="docs"]').getByRole("button", { name: "editar" });
    await editar.click();
    await button(page, "Eliminar esta copia…").click();
    await page.keyboard.press("Escape");
    await button(page, "Eliminar esta copia…").waitFor();
    expect(await dialog(page).count()).toBe(1);

    await continuar(page).click();
    await continuar(page).click();
    await dialog(page).locator('[data-provider="sftp"]').click();
    await dialog(page).getByLabel("Servidor").fill("nas.local");
    // A form with something in it asks first, and goes only when told.
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog", { name: "¿Cerrar sin guardar?" }).getByRole("button", { name: "Cerrar sin guardar" }).click();
    await dialog(page).getByText("¿Dónde guardo las copias?").waitFor();

    await page.keyboard.press("Escape");
    await expect.poll(() => dialog(page).count()).toBe(0);
    expect(fake.posts().filter((p) => p.startsWith("/v1/jobs"))).toEqual([]);

    // Opened with the keyboard, the dialog takes the keys at once.
    await editar.focus();
    await page.keyboard.press("Enter");
    await dialog(page).getByText("¿Qué quieres proteger?").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog(page).count()).toBe(0);
  });
});
