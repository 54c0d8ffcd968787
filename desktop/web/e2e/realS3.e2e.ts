import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Config, LockStatus } from "../src/editor/records";
import { button, dialog, dropForm, field } from "./support/editorPage";
import { shoot } from "./support/harness";
import { pipeRequest } from "./support/pipeShim";
import { haveVelatrad, machineKeys, realStack } from "./support/realService";

const S3 = {
  endpoint: process.env.VELATRA_TEST_S3_ENDPOINT ?? "",
  region: process.env.VELATRA_TEST_S3_REGION ?? "us-east-1",
  accessKeyId: process.env.VELATRA_TEST_S3_ACCESS_KEY ?? "",
  secretAccessKey: process.env.VELATRA_TEST_S3_SECRET_KEY ?? "",
};
const suffix = randomBytes(4).toString("hex");
const stored = `velatra-desk-${suffix}`;

// The S3 form and the listed destination's retention, through the real service, against the
// real S3 server: a bucket created from the form with the retention shown before, the retention
// of a bucket a job already writes to changed where it is listed, and no second destination
// under the same name.
describe.skipIf(!haveVelatrad || S3.endpoint === "")("S3 buckets against the real service", () => {
  const stack = realStack("s3", async (base) => {
    mkdirSync(join(base, "origen"));
    writeFileSync(join(base, "origen", "notas.txt"), "hola\n");
    return {
      ...machineKeys(),
      jobs: { docs: { root: join(base, "origen"), destinations: [{ id: "ceph", type: "s3", bucket: stored, ...S3 }] } },
    };
  });

  const post = async <T>(path: string, body: unknown): Promise<T> => {
    const answer = await pipeRequest(stack.service().socket, "POST", path, JSON.stringify(body));
    expect(answer.status, answer.body).toBe(200);
    return JSON.parse(answer.body) as T;
  };

  it("creates a locked bucket as shown, changes a listed bucket's retention in place, refuses a second 'ceph'", async () => {
    await post("/v1/destinations/create-bucket", { ...S3, bucket: stored, days: 1, mode: "governance", confirmCompliance: false });
    const open = await stack.open();
    const page = open.page;
    page.setDefaultTimeout(20_000);
    await page.locator('[data-job="docs"]').getByRole("button", { name: "editar" }).click();
    await dialog(page).getByText("Editando la copia «docs»").waitFor();
    await button(page, "Continuar").click();
    await button(page, "Continuar").click();
    const listed = dialog(page).getByRole("list", { name: "Destinos" }).getByRole("listitem");
    // The test's own credentials may bypass a GOVERNANCE retention, so the check calls it erasable.
    await listed.filter({ hasText: "ceph" }).getByText("borrable").waitFor();

    // The retention of the bucket the job writes to, changed where it is listed.
    await listed.filter({ hasText: "ceph" }).getByRole("button", { name: "retención" }).click();
    const panel = dialog(page).getByRole("region", { name: "Inmutabilidad" });
    await panel.getByText("GOVERNANCE · 1 día").waitFor();
    await field(page, "Días de retención").fill("3");
    await panel.getByRole("button", { name: "Aplicar retención" }).click();
    await panel.getByText("GOVERNANCE · 3 días").waitFor();
    const lock = await post<LockStatus>("/v1/destinations/lock-status", { ...S3, bucket: stored });
    expect(lock).toMatchObject({ supported: true, mode: "GOVERNANCE", days: 3 });
    await button(page, "Hecho").click();
    expect(await listed.count()).toBe(1);

    // A new bucket from the form: its name in plain ASCII, its retention on view before it exists.
    await dialog(page).locator('[data-provider="s3"]').click();
    await field(page, "Endpoint").fill(S3.endpoint);
    await field(page, "Access key").fill(S3.accessKeyId);
    await field(page, "Secret key").fill(S3.secretAccessKey);
    await button(page, "Conectar y listar buckets").click();
    const newBucket = field(page, "o crea uno inmutable…");
    await newBucket.pressSequentially(`Portátil Ñandú ${suffix}`);
    const created = `portatil-nandu-${suffix}`;
    expect(await newBucket.inputValue()).toBe(created);
    await button(page, "Crear 🔒").click();
    const creating = dialog(page).getByRole("region", { name: "Nuevo bucket" });
    await creating.getByText("Cada copia que se guarde en él quedará bloqueada 14 días en modo GOVERNANCE.").waitFor();
    await creating.getByLabel("Días de retención").fill("2");
    await creating.getByRole("button", { name: `Crear «${created}»` }).click();
    await panel.getByText("GOVERNANCE · 2 días").waitFor();
    expect(await post<LockStatus>("/v1/destinations/lock-status", { ...S3, bucket: created })).toMatchObject({
      supported: true,
      mode: "GOVERNANCE",
      days: 2,
    });

    // The job's own bucket under the job's own name again: refused, with the reason.
    await field(page, /^Bucket \(/).selectOption(stored);
    await field(page, "Nombre (cómo lo verás en Velatra)").fill("ceph");
    await button(page, "Comprobar destino").click();
    await dialog(page).getByRole("alert").getByText("Ya hay un destino «ceph» en esta copia.", { exact: false }).waitFor();
    expect(await button(page, "Añadir destino").isDisabled()).toBe(true);
    await shoot(page, "real-s3-clash");
    await dropForm(page);
    await button(page, "Continuar").click();
    await button(page, "Guardar cambios").click();
    await dialog(page).waitFor({ state: "detached" });
    const config = await stack.service().get<Config>("/v1/jobs/docs");
    expect(config.destinations?.map((d) => d.id)).toEqual(["ceph"]);
    expect(open.problems).toEqual([]);
  });
});
