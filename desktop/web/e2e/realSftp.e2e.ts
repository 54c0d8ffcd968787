import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { shoot } from "./support/harness";
import { finishedRun, haveVelatrad, machineKeys, realStack, treeOf, waitFor } from "./support/realService";

// A new job made entirely from the page against the real stack: the page asks velatrad to check
// an SFTP server (velatrad -> velatra-remote -> rclone -> rclone's own SFTP server on the
// loopback interface), creates the job, runs it, and the point it wrote is browsed and restored
// from the restore view.
const haveRclone = spawnSync("rclone", ["version"]).status === 0;
const SFTP_USER = "copias";
const SFTP_PASS = randomBytes(12).toString("hex");

/** rclone's SFTP server on a free loopback port, with host keys made on its first start. */
async function startSftp(base: string): Promise<{ port: number; child: ChildProcess }> {
  const root = join(base, "sftp");
  mkdirSync(root);
  writeFileSync(join(base, "rclone.conf"), "");
  const child = spawn(
    "rclone",
    ["serve", "sftp", root, "--addr", "127.0.0.1:0", "--authorized-keys", "/dev/null"],
    {
      stdio: ["ignore", "ignore", "pipe"],
      env: {
        ...process.env,
        RCLONE_CONFIG: join(base, "rclone.conf"),
        RCLONE_CACHE_DIR: join(base, "rclone-cache"),
        RCLONE_USER: SFTP_USER,
        RCLONE_PASS: SFTP_PASS,
      },
    },
  );
  let log = "";
  child.stderr?.on("data", (d) => (log += String(d)));
  const port = await waitFor("the SFTP server", async () => {
    const m = /listening on 127\.0\.0\.1:(\d+)/.exec(log);
    return m ? Number(m[1]) : undefined;
  }).catch((e) => {
    child.kill();
    throw new Error(`the SFTP server did not start: ${log}`, { cause: e });
  });
  return { port, child };
}

describe.skipIf(!haveVelatrad || !haveRclone)("a job to an SFTP server, made from the page", () => {
  let sftpPort = 0;
  const stack = realStack("sftp", async (base) => {
    const source = join(base, "origen");
    mkdirSync(join(source, "fotos", "2026"), { recursive: true });
    writeFileSync(join(source, "léeme.txt"), "copia por SFTP\n");
    writeFileSync(join(source, "fotos", "2026", "playa.jpg"), randomBytes(2 * 1024 * 1024 + 5));
    mkdirSync(join(base, "recuperado"));
    const sftp = await startSftp(base);
    stack.onCleanUp(() => sftp.child.kill());
    sftpPort = sftp.port;
    return machineKeys();
  });
  const base = stack.base;
  const source = join(base, "origen");
  const out = join(base, "recuperado");

  it("checks the server, creates and runs the job, then shows and restores its point", async () => {
    const open = await stack.open([source, out]);
    const page = open.page;
    const dialog = page.getByRole("dialog");
    const button = (name: string) => dialog.getByRole("button", { name, exact: true });
    const field = (label: string) => dialog.getByLabel(label, { exact: true });

    await page.getByRole("button", { name: "Nueva copia de seguridad" }).click({ timeout: 20_000 });
    await button("Elegir carpeta…").click();
    await expect.poll(() => dialog.getByLabel("Carpeta a copiar").inputValue()).toBe(source);
    await button("Continuar").click();
    await button("Continuar").click();
    await dialog.locator('[data-provider="sftp"]').click();
    await field("Servidor").fill("127.0.0.1");
    await field("Puerto (opcional)").fill(String(sftpPort));
    await field("Usuario").fill(SFTP_USER);
    await field("Contraseña").fill(SFTP_PASS);
    await field("Carpeta dentro del destino").fill("copias/este-pc");
    await field("Nombre (cómo lo verás en Velatra)").fill("NAS");
    await button("Comprobar destino").click();
    await button("Añadir destino").click({ timeout: 30_000 });
    await dialog.getByRole("list", { name: "Destinos" }).getByText("NAS").waitFor();
    await button("Continuar").click();
    await dialog.getByText("Copiaré origen cada día a las 22:00 a NAS.", { exact: true }).waitFor();
    await button("Crear y ejecutar ahora").click();
    await dialog.waitFor({ state: "detached", timeout: 20_000 });

    await finishedRun(stack.service());
    // What reached the server is sealed: no file name or content of the source is readable there.
    const onServer = treeOf(join(base, "sftp", "copias", "este-pc"));
    expect(Object.keys(onServer).length).toBeGreaterThan(3);
    expect(Object.keys(onServer).some((p) => p.includes("playa") || p.includes("léeme"))).toBe(false);

    await page.getByRole("button", { name: "Recuperar" }).click();
    await page.locator("[data-point]").first().click({ timeout: 20_000 });
    await page.locator('[data-entry="fotos"]').waitFor({ timeout: 20_000 });
    await page.locator('[data-entry="léeme.txt"]').waitFor();
    await shoot(page, "sftp-job-real-service");
    await page.getByRole("button", { name: "Restaurar todo…" }).click();
    await page.getByText(`Restauración terminada en ${out} · `).waitFor({ timeout: 30_000 });
    expect(treeOf(out)).toEqual(treeOf(source));
    expect(readdirSync(join(base, "trabajo")).includes("known_hosts")).toBe(true);
    expect(open.problems).toEqual([]);
  }, 180_000);
});
