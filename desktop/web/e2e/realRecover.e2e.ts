import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { SetupResult } from "../src/service/types";
import { audit } from "./support/axe";
import { shoot } from "./support/harness";
import { pipeRequest } from "./support/pipeShim";
import { finishedRun, haveVelatrad, realStack, startService, treeOf, waitFor } from "./support/realService";

const S3 = {
  endpoint: process.env.VELATRA_TEST_S3_ENDPOINT ?? "",
  region: process.env.VELATRA_TEST_S3_REGION ?? "us-east-1",
  accessKeyId: process.env.VELATRA_TEST_S3_ACCESS_KEY ?? "",
  secretAccessKey: process.env.VELATRA_TEST_S3_SECRET_KEY ?? "",
};
const bucket = `velatra-nuevo-${randomBytes(4).toString("hex")}`;

// The computers that were lost: each set up with its own passphrase (key file, recovery key),
// backing up its own tree to a folder and an S3 bucket that both share.
interface Lost {
  machineId: string;
  recoveryKey: string;
  source: string;
}
const world = mkdtempSync(join(tmpdir(), "velatra-recover-world-"));
const folderDest = join(world, "disco-usb");
let lostComputers: Promise<{ mine: Lost; neighbour: Lost }> | undefined;

async function backUpOnce(name: string, files: Record<string, Buffer | string>): Promise<Lost> {
  const base = join(world, name);
  const source = join(base, "documentos");
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(join(source, rel, ".."), { recursive: true });
    writeFileSync(join(source, rel), content);
  }
  const svc = await startService(base, {});
  try {
    const post = async <T>(path: string, body: unknown): Promise<T> => {
      const answer = await pipeRequest(svc.socket, "POST", path, JSON.stringify(body));
      expect(answer.status, answer.body).toBe(200);
      return JSON.parse(answer.body) as T;
    };
    const setup = await post<SetupResult>("/v1/setup", { passphrase: `passphrase de ${name}` });
    await post("/v1/jobs", {
      id: "docs",
      config: {
        root: source,
        destinations: [
          { id: "usb", type: "fs", path: folderDest },
          { id: "nube", type: "s3", bucket, ...S3 },
        ],
      },
    });
    await post("/v1/jobs/docs/run", null);
    await finishedRun(svc);
    return { machineId: setup.machineId, recoveryKey: setup.recoveryKey, source };
  } finally {
    svc.stop();
  }
}

function lost(): Promise<{ mine: Lost; neighbour: Lost }> {
  lostComputers ??= (async () => {
    mkdirSync(join(world, "cubo"));
    const probe = await startService(join(world, "cubo"), {});
    try {
      const made = await pipeRequest(
        probe.socket,
        "POST",
        "/v1/destinations/create-bucket",
        JSON.stringify({ ...S3, bucket, days: 1, mode: "governance", confirmCompliance: false }),
      );
      expect(made.status, made.body).toBe(200);
    } finally {
      probe.stop();
    }
    const mine = await backUpOnce("perdido", {
      "carta.txt": "querida familia\n",
      "fotos/mar.raw": randomBytes(2 * 1024 * 1024 + 5),
      "año/ñandú.txt": "ñ".repeat(3000),
    });
    const neighbour = await backUpOnce("vecino", { "otro.txt": "de otro equipo\n" });
    return { mine, neighbour };
  })();
  return lostComputers;
}

afterAll(() => rmSync(world, { recursive: true, force: true }));

/** What the accessibility audit found on the screens shot so far. */
const auditFindings: string[] = [];

/**
 * The screen in light and dark, at the window's usual size and at its smallest, and audited with
 * axe-core's WCAG 2 A and AA rules in both schemes.
 */
async function shootSizes(page: Page, name: string) {
  await shoot(page, `${name}-1080x720`);
  await page.setViewportSize({ width: 860, height: 600 });
  await shoot(page, `${name}-860x600`);
  await page.setViewportSize({ width: 1080, height: 720 });
  for (const scheme of ["light", "dark"] as const) {
    for (const f of await audit(page, scheme)) auditFindings.push(`${name} (${scheme}): ${f.rule} ${f.targets.join(", ")}`);
  }
}

/** The recovery key as someone types it from paper: lower case, blanks for dashes. */
function typedFromPaper(key: string): string {
  return key.toLowerCase().replaceAll("-", " ");
}

/** From the setup screen of a fresh install to the restore view of the recovered machine. */
async function startRecovery(page: Page, shot?: string) {
  page.setDefaultTimeout(30_000);
  await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor();
  if (shot) await shootSizes(page, shot);
  await page.getByRole("button", { name: "Recuperar mis copias con la clave de recuperación" }).click();
  await page.getByRole("heading", { name: "Recuperar tus copias" }).waitFor();
}

async function openWithKey(page: Page, key: string, shot: string) {
  await page.getByRole("heading", { name: "Abrir las copias con tu clave" }).waitFor();
  await page.getByLabel(/^Clave de recuperación/).fill(typedFromPaper(key));
  await page.locator("#p1").fill("passphrase de este equipo");
  await page.getByLabel("Repítela").fill("passphrase de este equipo");
  await shootSizes(page, shot);
  await page.getByRole("button", { name: "Recuperar mis copias", exact: true }).click();
}

async function restoreNewestPointInto(page: Page, out: string) {
  await page.getByRole("heading", { name: "Recuperar", exact: true }).waitFor({ timeout: 60_000 });
  await page.locator("[data-point]").first().click();
  await page.getByRole("button", { name: "Restaurar todo…" }).click();
  await page.getByText(`Restauración terminada en ${out} · `).waitFor({ timeout: 60_000 });
}

describe.skipIf(!haveVelatrad || S3.endpoint === "")("a new computer recovers from the real service", () => {
  // The lost computers' keys are made at the real cost, which takes a while on a busy machine.
  beforeAll(() => lost().then(() => undefined), 240_000);

  describe("from the folder destination", () => {
    const stack = realStack("recover-fs", async () => {
      await lost();
      return {};
    });

    it("takes over the lost machine and restores its tree byte for byte", async () => {
      const { mine } = await lost();
      const out = join(stack.base, "recuperado");
      mkdirSync(out);
      const open = await stack.open([folderDest, out]);
      const page = open.page;
      await startRecovery(page, "recover-setup");
      await shootSizes(page, "recover-choose-destination");

      // A wrong key says so and leaves the computer as it was.
      await page.locator('[data-provider="fs"]').click();
      await page.getByRole("button", { name: "Elegir…" }).click();
      await page.getByRole("button", { name: "Comprobar destino" }).click();
      await page.getByRole("button", { name: "Buscar copias aquí" }).click();
      // Both machines wrote to the same folder: the page asks which one.
      await page.getByRole("heading", { name: "¿Qué equipo recuperas?" }).waitFor();
      await shootSizes(page, "recover-choose-machine");
      await page.getByRole("radio", { name: new RegExp(mine.machineId) }).check();
      await page.getByRole("button", { name: "Continuar" }).click();
      await page.getByLabel(/^Clave de recuperación/).fill("00000 00000 00000 00000 00000 00000 00000 00000");
      await page.locator("#p1").fill("passphrase de este equipo");
      await page.getByLabel("Repítela").fill("passphrase de este equipo");
      await page.getByRole("button", { name: "Recuperar mis copias", exact: true }).click();
      await page
        .getByText(
          "La clave de recuperación no es correcta. Revisa que la has copiado entera del kit impreso; los guiones y los espacios dan igual.",
        )
        .waitFor();
      expect(await stack.service().get("/v1/setup")).toEqual({ configured: false, locked: true });

      await openWithKey(page, mine.recoveryKey, "recover-key");
      await restoreNewestPointInto(page, out);
      await shootSizes(page, "recover-restored");
      expect(treeOf(out)).toEqual(treeOf(mine.source));
      const status = await stack.service().get<{ machineId: string; locked: boolean }>("/v1/status");
      expect(status).toMatchObject({ machineId: mine.machineId, locked: false });

      // Home shows the recovered job for what it is, and a run asked for it (as "Copiar ahora"
      // did) is refused without a failed copy: the home never turns red for it.
      const { jobs } = await stack.service().get<{ jobs: { id: string; restoreOnly?: boolean }[] }>("/v1/status");
      expect(jobs).toEqual([expect.objectContaining({ restoreOnly: true })]);
      const id = jobs[0].id;
      expect((await pipeRequest(stack.service().socket, "POST", `/v1/jobs/${encodeURIComponent(id)}/run`)).status).toBe(200);
      await page.getByRole("button", { name: "Inicio" }).click();
      await page.getByRole("heading", { name: "Copias recuperadas: elige qué copiar a partir de ahora." }).waitFor();
      const card = page.locator(`[data-job="${id}"]`);
      await card.getByText("1 punto recuperado: se puede restaurar · todavía no copia nada de este equipo").waitFor();
      await shootSizes(page, "recover-home");
      expect(await stack.service().get("/v1/runs?n=5")).toBeNull();
      expect(await page.getByText("Atención: la última copia falló.").count()).toBe(0);
      // Its two steps: its points in the restore view, and choosing what to copy in the editor.
      await card.getByRole("button", { name: "restaurar" }).click();
      await page.getByRole("heading", { name: "Recuperar", exact: true }).waitFor();
      await page.locator("[data-point]").first().waitFor();
      await page.getByRole("button", { name: "Inicio" }).click();
      await page.locator(`[data-job="${id}"]`).getByRole("button", { name: "elegir qué copiar" }).click();
      await page.getByRole("dialog", { name: `Editando la copia «${id}»` }).getByText("¿Qué quieres proteger?").waitFor();
      expect(open.problems).toEqual([]);
      expect(auditFindings).toEqual([]);
    }, 180_000);
  });

  describe("from the S3 destination", () => {
    const stack = realStack("recover-s3", async () => {
      await lost();
      return {};
    });

    it("finds both machines in the bucket, takes over the chosen one and restores it", async () => {
      const { mine, neighbour } = await lost();
      const out = join(stack.base, "recuperado");
      mkdirSync(out);
      const open = await stack.open([out]);
      const page = open.page;
      await startRecovery(page);
      await page.locator('[data-provider="s3"]').click();
      await page.getByLabel("Endpoint").fill(S3.endpoint);
      await page.getByLabel("Access key").fill(S3.accessKeyId);
      await page.getByLabel("Secret key").fill(S3.secretAccessKey);
      await page.getByRole("button", { name: "Conectar y listar buckets" }).click();
      await page.getByLabel(/^Bucket \(/).selectOption(bucket);
      await page.getByRole("button", { name: "Comprobar destino" }).click();
      await page.getByRole("button", { name: "Buscar copias aquí" }).click();
      await page.getByRole("heading", { name: "¿Qué equipo recuperas?" }).waitFor();
      const machines = page.getByRole("radiogroup", { name: "Equipos" }).getByRole("radio");
      expect(await machines.count()).toBe(2);
      await page.getByText(neighbour.machineId).waitFor();
      await page.getByRole("radio", { name: new RegExp(mine.machineId) }).check();
      await page.getByRole("button", { name: "Continuar" }).click();
      await openWithKey(page, mine.recoveryKey, "recover-key-s3");
      await restoreNewestPointInto(page, out);
      expect(treeOf(out)).toEqual(treeOf(mine.source));

      // The recovered destination is a job of this computer; the key file is this computer's.
      const svc = stack.service();
      await waitFor("the recovered job", async () => {
        const st = await svc.get<{ jobs: { id: string }[] | null }>("/v1/status");
        return st.jobs?.some((j) => j.id === bucket) ? true : undefined;
      });
      const keyFile = JSON.parse(readFileSync(join(stack.base, "trabajo", "wrapped.json"), "utf8")) as {
        machineId: string;
        wraps: { label: string }[];
      };
      expect(keyFile.machineId).toBe(mine.machineId);
      // (and, in a desktop session with a keychain, a keychain wrap after them)
      expect(keyFile.wraps.map((w) => w.label).filter((l) => l !== "keychain")).toEqual(["passphrase", "recovery"]);
      expect(open.problems).toEqual([]);
      expect(auditFindings).toEqual([]);
    }, 180_000);
  });
});
