import { describe, expect, it } from "vitest";
import { NAS_SFTP_FIELDS, NAS_SFTP_RECORD } from "../src/editor/destinations/testRecords";
import { FakeEditor } from "./support/fakeEditor";
import { button, dialog, dropForm, field, toDestinationStep } from "./support/editorPage";
import { shoot } from "./support/harness";
import { pagePerTest, type Page } from "./support/session";

const pages = pagePerTest();

const provider = (page: Page, id: string) => dialog(page).locator(`[data-provider="${id}"]`);
const outcome = (page: Page) => dialog(page).getByRole("status");
const colour = (page: Page, variable: string) =>
  page.evaluate((v) => {
    const probe = document.createElement("span");
    probe.style.color = `var(${v})`;
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  }, variable);

/** The editor open on step "Dónde" for a new job. */
async function atDestinations(fake: FakeEditor): Promise<Page> {
  const page = await pages.open((c, a) => fake.command(c, a));
  page.setDefaultTimeout(5000);
  await toDestinationStep(page, fake);
  return page;
}

describe("destination forms", () => {
  it("server: a host and a user before a check, ports from 1 to 65535, and every edit forgets the check", async () => {
    const fake = new FakeEditor();
    const page = await atDestinations(fake);
    expect(await provider(page, "mega").textContent()).toBe("MEGAcon email y contraseña");
    await shoot(page, "editor-providers");
    await provider(page, "sftp").click();
    await dialog(page).getByRole("heading", { name: "SFTP (servidor con SSH)" }).waitFor();
    expect(await field(page, "Puerto (opcional)").getAttribute("placeholder")).toBe("22");
    const check = button(page, "Comprobar destino");
    expect(await check.isDisabled()).toBe(true);
    await field(page, "Servidor").fill(NAS_SFTP_FIELDS.host);
    expect(await check.isDisabled()).toBe(true);
    await field(page, "Usuario").fill(NAS_SFTP_FIELDS.user);
    expect(await check.isEnabled()).toBe(true);
    for (const bad of ["70000", "0", "22a"]) {
      await field(page, "Puerto (opcional)").fill(bad);
      await dialog(page).getByText("El puerto es un número del 1 al 65535").waitFor();
      expect(await check.isDisabled()).toBe(true);
    }
    await field(page, "Puerto (opcional)").fill(NAS_SFTP_FIELDS.port);
    await field(page, "Contraseña").fill(NAS_SFTP_FIELDS.pass);
    await field(page, "Carpeta dentro del destino").fill(NAS_SFTP_FIELDS.remotePath);
    await field(page, "Nombre (cómo lo verás en Velatra)").fill(NAS_SFTP_FIELDS.id);
    await check.click();
    await button(page, "Añadir destino").waitFor();
    expect(await outcome(page).textContent()).toBe("lectura y escritura correctas");
    expect(await outcome(page).evaluate((e) => getComputedStyle(e).color)).toBe(await colour(page, "--ds-warn"));
    expect(fake.body("/v1/destinations/probe")).toEqual(NAS_SFTP_RECORD);
    await shoot(page, "editor-form-sftp");

    await field(page, "Puerto (opcional)").fill("22");
    await check.waitFor();
    expect(await button(page, "Añadir destino").count()).toBe(0);
    expect(await outcome(page).count()).toBe(0);

    // An answer that arrives after an edit belongs to the old record: it is not shown.
    fake.probeGate.hold();
    await check.click();
    await button(page, "Comprobando…").waitFor();
    expect(await button(page, "Comprobando…").isDisabled()).toBe(true);
    await field(page, "Usuario").fill("eva");
    await check.waitFor();
    expect(await check.isEnabled()).toBe(true);
    fake.probeGate.release();
    await expect.poll(() => fake.probesAnswered).toBe(2);
    // Had the late success been taken, "Añadir destino" would stand where this button is.
    await check.click();
    await button(page, "Añadir destino").click();
    const listed = dialog(page).getByRole("list", { name: "Destinos" }).getByRole("listitem");
    expect(await listed.allTextContents()).toEqual(["NASborrablecredencialesquitar"]);
    await listed.getByRole("button", { name: "quitar" }).click();
    expect(await listed.count()).toBe(0);

    await provider(page, "webdav").click();
    await dialog(page).getByRole("heading", { name: "WebDAV (Nextcloud, ownCloud…)" }).waitFor();
    expect(await field(page, "Puerto (opcional)").count()).toBe(0);
    await field(page, "URL del servidor").fill("https://nube.ejemplo.es/remote.php/dav/files/ana");
    await check.click();
    await button(page, "Añadir destino").waitFor();
    expect(fake.body("/v1/destinations/probe")).toEqual({
      type: "bridge",
      protocol: "webdav",
      host: "https://nube.ejemplo.es/remote.php/dav/files/ana",
    });
    await dropForm(page);
    await provider(page, "smb").click();
    expect(await field(page, "Recurso compartido y carpeta").getAttribute("placeholder")).toBe(
      "Backups/este-pc (el recurso primero)",
    );
    expect(await field(page, "Puerto (opcional)").getAttribute("placeholder")).toBe("445");
  });

  it("account: a failed check cannot be added; a storage library without MEGA turns MEGA off", async () => {
    const fake = new FakeEditor();
    const missing =
      'remote: el sidecar murió al arrancar: velatra-remote: abriendo el remote :mega,user=…,pass=…:…: el rclone instalado no incluye el backend "mega" (falta en esta compilación de rclone)';
    fake.probe = (d) =>
      d.protocol === "mega"
        ? { ok: false, immutable: false, detail: missing }
        : { ok: true, immutable: false, detail: "lectura y escritura correctas" };
    const page = await atDestinations(fake);

    await provider(page, "b2").click();
    await dialog(page).getByText("Crea la application key en Backblaze → App Keys, con acceso solo a ese bucket.").waitFor();
    expect(await field(page, "Bucket y carpeta").getAttribute("placeholder")).toBe("mi-bucket/este-pc");
    await button(page, "Atrás").click();

    await provider(page, "mega").click();
    await dialog(page).getByRole("heading", { name: "MEGA" }).waitFor();
    await field(page, "Email de la cuenta").fill("ana@ejemplo.es");
    expect(await button(page, "Comprobar destino").isDisabled()).toBe(true);
    await field(page, "Contraseña").fill("secreta");
    await button(page, "Comprobar destino").click();
    await outcome(page).getByText(missing).waitFor();
    expect(await outcome(page).evaluate((e) => getComputedStyle(e).color)).toBe(await colour(page, "--ds-bad"));
    expect(await button(page, "Añadir destino").count()).toBe(0);
    expect(fake.body("/v1/destinations/probe")).toEqual({
      type: "bridge",
      protocol: "mega",
      user: "ana@ejemplo.es",
      pass: "secreta",
    });
    await dropForm(page);
    expect(await provider(page, "mega").isDisabled()).toBe(true);
    expect(await provider(page, "mega").textContent()).toBe("MEGANo disponible: el rclone de este equipo no incluye MEGA");
    await shoot(page, "editor-providers-no-mega");
  });

  it("account linking: the wait in the browser, the linked account, and a failure", async () => {
    const fake = new FakeEditor();
    const page = await atDestinations(fake);
    await provider(page, "onedrive").click();
    await dialog(page).getByText("Vale la cuenta personal o la de empresa (Microsoft 365).").waitFor();

    fake.oauthError = 'flujo OAuth de onedrive: exit status 1';
    await button(page, "Conectar con OneDrive").click();
    await dialog(page).getByText("flujo OAuth de onedrive: exit status 1").waitFor();

    fake.oauthError = "";
    fake.oauth = { token: '{"access_token":"at","refresh_token":"rt"}', driveId: "b!xyz", clientId: "cid", clientSecret: "csecret" };
    fake.oauthGate.hold();
    await button(page, "Conectar con OneDrive").click();
    const waiting = button(page, "Esperando tu autorización en el navegador…");
    await waiting.waitFor();
    expect(await waiting.isDisabled()).toBe(true);
    await dialog(page).getByText("Se ha abierto tu navegador. Inicia sesión y acepta; esta ventana seguirá sola.").waitFor();
    await shoot(page, "editor-oauth-waiting");
    fake.oauthGate.release();
    await dialog(page).getByText("✓ cuenta conectada").waitFor();
    expect(await dialog(page).locator(".chip").allTextContents()).toEqual(["✓ cuenta conectada"]);
    expect(fake.body("/v1/destinations/oauth")).toEqual({ provider: "onedrive" });

    await button(page, "Comprobar destino").click();
    await button(page, "Añadir destino").waitFor();
    await field(page, "Carpeta dentro de OneDrive").fill("Velatra/este-pc");
    await button(page, "Comprobar destino").waitFor();
    await field(page, "Nombre (cómo lo verás en Velatra)").fill("Nube");
    await button(page, "Comprobar destino").click();
    await button(page, "Añadir destino").click();
    expect(fake.body("/v1/destinations/probe")).toEqual({
      type: "bridge",
      protocol: "onedrive",
      pass: '{"access_token":"at","refresh_token":"rt"}',
      driveId: "b!xyz",
      oauthClientId: "cid",
      oauthClientSecret: "csecret",
      remotePath: "Velatra/este-pc",
      id: "Nube",
    });
    await dialog(page).getByRole("listitem").filter({ hasText: "Nube" }).waitFor();
  });
});
