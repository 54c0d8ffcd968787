import { describe, expect, it } from "vitest";
import { FakeEditor } from "./support/fakeEditor";
import { button, dialog, field, toDestinationStep } from "./support/editorPage";
import { shoot } from "./support/harness";
import { pagePerTest, type Page } from "./support/session";

const pages = pagePerTest();

const panel = (page: Page) => dialog(page).getByRole("region", { name: "Inmutabilidad" });
const newBucketPanel = (page: Page) => dialog(page).getByRole("region", { name: "Nuevo bucket" });

async function openForm(fake: FakeEditor, providerId: "wasabi" | "s3"): Promise<Page> {
  const page = await pages.open((c, a) => fake.command(c, a));
  page.setDefaultTimeout(5000);
  await toDestinationStep(page, fake);
  await dialog(page).locator(`[data-provider="${providerId}"]`).click();
  return page;
}

const TOKYO = { endpoint: "https://s3.ap-northeast-1.wasabisys.com", region: "ap-northeast-1", accessKeyId: "AK", secretAccessKey: "SK" };

describe("S3 destination form", () => {
  it("Wasabi: region, buckets, a compliance retention only after the confirmation, a new locked bucket, then the check", async () => {
    const fake = new FakeEditor();
    fake.buckets = ["copias-ana", "fotos"];
    fake.lock["copias-ana"] = { supported: true, mode: "COMPLIANCE", days: 30, detail: "retención por defecto COMPLIANCE de 30 días" };
    const page = await openForm(fake, "wasabi");
    await dialog(page).getByRole("heading", { name: "Wasabi" }).waitFor();
    expect(await field(page, "Nombre (cómo lo verás en Velatra)").inputValue()).toBe("Wasabi");
    expect(await field(page, "Región").inputValue()).toBe("eu-central-1");
    const list = button(page, "Conectar y listar buckets");
    expect(await list.isDisabled()).toBe(true);
    await field(page, "Access key").fill("AK");
    await field(page, "Secret key").fill("SK");
    await field(page, "Región").selectOption({ label: "Tokio (ap-northeast-1)" });
    await list.click();
    expect(fake.body("/v1/destinations/buckets")).toEqual(TOKYO);

    const bucket = field(page, "Bucket (2 encontrados)");
    expect(await bucket.locator("option").allTextContents()).toEqual(["— elige uno —", "copias-ana", "fotos"]);
    expect(await button(page, "Comprobar destino").isDisabled()).toBe(true);
    await bucket.selectOption("copias-ana");
    await panel(page).getByText("COMPLIANCE · 30 días").waitFor();
    expect(fake.body("/v1/destinations/lock-status")).toEqual({ ...TOKYO, bucket: "copias-ana" });
    expect(await field(page, "Modo").inputValue()).toBe("compliance");
    expect(await field(page, "Días de retención").inputValue()).toBe("30");
    const apply = button(page, "Aplicar retención");
    expect(await apply.isDisabled()).toBe(true);
    await panel(page).getByText("nadie puede borrar hasta que venza la retención", { exact: false }).waitFor();
    await panel(page).getByRole("checkbox").check();
    await shoot(page, "editor-s3-compliance");
    await field(page, "Días de retención").fill("45");
    await apply.click();
    await panel(page).getByText("COMPLIANCE · 45 días").waitFor();
    expect(fake.body("/v1/destinations/set-retention")).toEqual({
      ...TOKYO,
      bucket: "copias-ana",
      days: 45,
      mode: "compliance",
      confirmCompliance: true,
    });
    // Back to GOVERNANCE: what is already written keeps the lock it was written with.
    await field(page, "Modo").selectOption("governance");
    await panel(page)
      .getByRole("note")
      .getByText("lo ya escrito en este bucket conserva su bloqueo COMPLIANCE hasta que venza", { exact: false })
      .waitFor();
    await field(page, "Modo").selectOption("compliance");
    expect(await panel(page).getByRole("note").count()).toBe(0);

    const newBucket = field(page, "o crea uno inmutable…");
    await newBucket.fill("ab");
    expect(await button(page, "Crear 🔒").isDisabled()).toBe(true);
    await newBucket.fill("");
    await newBucket.pressSequentially("Mis Copias!");
    expect(await newBucket.inputValue()).toBe("mis-copias");
    // The new bucket's retention is shown before anything is created, from the
    // starting values, not from what the panel held for the bucket chosen before.
    await button(page, "Crear 🔒").click();
    const creating = newBucketPanel(page);
    await creating.getByText("Cada copia que se guarde en él quedará bloqueada 14 días en modo GOVERNANCE.").waitFor();
    expect(fake.posts()).not.toContain("/v1/destinations/create-bucket");
    expect(await panel(page).count()).toBe(0);
    await creating.getByLabel("Modo").selectOption("compliance");
    await creating.getByLabel("Días de retención").fill("45");
    await creating.getByText("quedará bloqueada 45 días en modo COMPLIANCE.", { exact: false }).waitFor();
    const confirmCreate = creating.getByRole("button", { name: "Crear «mis-copias»" });
    expect(await confirmCreate.isDisabled()).toBe(true);
    await shoot(page, "editor-s3-new-bucket");
    await creating.getByLabel("Modo").selectOption("governance");
    await creating.getByText("Es el equilibrio recomendado: blindaje con salida de emergencia.", { exact: false }).waitFor();
    await confirmCreate.click();
    await panel(page).getByText("GOVERNANCE · 45 días").waitFor();
    expect(await creating.count()).toBe(0);
    expect(fake.body("/v1/destinations/create-bucket")).toEqual({
      ...TOKYO,
      bucket: "mis-copias",
      days: 45,
      mode: "governance",
      confirmCompliance: false,
    });
    expect(await field(page, "Bucket (3 encontrados)").inputValue()).toBe("mis-copias");
    expect(await newBucket.inputValue()).toBe("");

    fake.probe = () => ({ ok: true, immutable: true, detail: "inmutable: el borrado está denegado por Object Lock" });
    await button(page, "Comprobar destino").click();
    await button(page, "Añadir destino").waitFor();
    expect(fake.body("/v1/destinations/probe")).toEqual({ type: "s3", id: "Wasabi", bucket: "mis-copias", ...TOKYO });
    await shoot(page, "editor-s3-checked");

    // Another bucket forgets the check; another key forgets the buckets as well.
    await field(page, "Bucket (3 encontrados)").selectOption("fotos");
    await button(page, "Comprobar destino").waitFor();
    await panel(page).getByText("sin Object Lock").waitFor();
    const noLock = panel(page).getByText(
      "este bucket no tiene Object Lock (solo se habilita al crearlo): las copias ahí serían borrables. Si quieres inmutabilidad, crea un bucket nuevo con «Crear",
    );
    await noLock.waitFor();
    expect(await noLock.getByRole("img", { name: "🔒" }).count()).toBe(1);
    await field(page, "Bucket (3 encontrados)").selectOption("mis-copias");
    await button(page, "Comprobar destino").click();
    await button(page, "Añadir destino").click();
    await dialog(page).getByRole("list", { name: "Destinos" }).getByText("inmutable").waitFor();
    await button(page, "Continuar").click();
    await dialog(page).getByText("Copiaré Fotos cada día a las 22:00 a Wasabi (inmutable).", { exact: true }).waitFor();
  });

  it("a change of key or region forgets the listed buckets and the chosen one", async () => {
    const fake = new FakeEditor();
    fake.buckets = ["copias"];
    const page = await openForm(fake, "wasabi");
    await field(page, "Access key").fill("AK");
    await field(page, "Secret key").fill("SK");
    await button(page, "Conectar y listar buckets").click();
    await field(page, "Bucket (1 encontrado)").selectOption("copias");
    await panel(page).waitFor();
    await field(page, "Región").selectOption({ label: "Virginia (us-east-1)" });
    await button(page, "Conectar y listar buckets").waitFor();
    expect(await panel(page).count()).toBe(0);
    expect(await button(page, "Comprobar destino").isDisabled()).toBe(true);
    await button(page, "Conectar y listar buckets").click();
    expect(fake.body("/v1/destinations/buckets")).toEqual({
      endpoint: "https://s3.wasabisys.com",
      region: "us-east-1",
      accessKeyId: "AK",
      secretAccessKey: "SK",
    });
    await field(page, "Bucket (1 encontrado)").selectOption("copias");
    await field(page, "Secret key").fill("SK2");
    await button(page, "Conectar y listar buckets").waitFor();
  });

  it("generic S3: the endpoint typed, the bucket as the name, no region; failures in the error line", async () => {
    const fake = new FakeEditor();
    fake.bucketsError = "s3lock: listar buckets: InvalidAccessKeyId";
    const page = await openForm(fake, "s3");
    await dialog(page).getByRole("heading", { name: "S3 compatible" }).waitFor();
    expect(await field(page, "Nombre (cómo lo verás en Velatra)").getAttribute("placeholder")).toBe("MinIO del NAS");
    expect(await field(page, "Región").count()).toBe(0);
    await field(page, "Endpoint").fill("https://minio.nas.local:9000");
    await field(page, "Access key").fill("AK");
    await field(page, "Secret key").fill("SK");
    await button(page, "Conectar y listar buckets").click();
    // In words, with the service's own text one press away.
    await dialog(page).getByText("El destino ha rechazado el usuario o la clave.", { exact: false }).waitFor();
    await dialog(page).getByRole("button", { name: "detalles" }).click();
    await dialog(page).getByText("s3lock: listar buckets: InvalidAccessKeyId").waitFor();

    fake.bucketsError = "";
    fake.buckets = [];
    await button(page, "Conectar y listar buckets").click();
    await field(page, "Bucket (0 encontrados)").waitFor();
    fake.createError = "s3lock: crear bucket: BucketAlreadyExists";
    await field(page, "o crea uno inmutable…").fill("copias-nas");
    await button(page, "Crear 🔒").click();
    await newBucketPanel(page).getByRole("button", { name: "Crear «copias-nas»" }).click();
    await dialog(page).getByText("s3lock: crear bucket: BucketAlreadyExists").waitFor();
    fake.createError = "";
    await newBucketPanel(page).getByRole("button", { name: "Crear «copias-nas»" }).click();
    await panel(page).getByText("GOVERNANCE · 14 días").waitFor();
    expect(fake.body("/v1/destinations/create-bucket")).toEqual({
      endpoint: "https://minio.nas.local:9000",
      accessKeyId: "AK",
      secretAccessKey: "SK",
      bucket: "copias-nas",
      days: 14,
      mode: "governance",
      confirmCompliance: false,
    });
    await button(page, "Comprobar destino").click();
    await button(page, "Añadir destino").waitFor();
    expect(fake.body("/v1/destinations/probe")).toEqual({
      type: "s3",
      id: "copias-nas",
      endpoint: "https://minio.nas.local:9000",
      bucket: "copias-nas",
      accessKeyId: "AK",
      secretAccessKey: "SK",
    });
  });
});
