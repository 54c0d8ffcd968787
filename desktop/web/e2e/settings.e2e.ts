import { describe, expect, it } from "vitest";
import { FakeDesktop } from "./support/fakeDesktop";
import { shoot } from "./support/harness";
import { PASSPHRASE_WORDS } from "../src/lib/passphrase";
import { fieldFit, fixRandomBytes, WINDOW_SIZES } from "./support/layout";
import { pagePerTest } from "./support/session";

const pages = pagePerTest();

async function openSettings(d: FakeDesktop) {
  const page = await pages.openView("Ajustes", (c, a) => d.command(c, a));
  await page.getByRole("heading", { name: "Ajustes" }).waitFor();
  return page;
}

const TEN_MINUTES = 600_000;

describe("settings view", () => {
  it("shows the machine identity and both versions", async () => {
    const d = new FakeDesktop();
    const page = await openSettings(d);
    expect(await page.getByTestId("machine-id").textContent()).toBe(d.svc.machineId);
    await page.getByTestId("versions").getByText("Aplicación v0.1.2 · Servicio v0.1.2 (abc1234 · 2026-01-31)").waitFor();
    await page.getByTestId("update-phase").getByText("Estás en la última versión.").waitFor();
    await shoot(page, "settings");
  });

  it("changes the passphrase from 8 characters on, typed twice alike, and keeps the text when the service refuses", async () => {
    const d = new FakeDesktop();
    const page = await openSettings(d);
    const field = page.getByLabel("Nueva passphrase (mínimo 8 caracteres)");
    const again = page.getByLabel("Repítela");
    const change = page.getByRole("button", { name: "Cambiar", exact: true });
    expect(await field.getAttribute("type")).toBe("password");
    expect(await again.getAttribute("type")).toBe("password");
    await field.fill("1234567");
    expect(await change.isDisabled()).toBe(true);
    await field.fill("12345678");
    expect(await change.isDisabled()).toBe(false);

    // A typo in either field changes nothing.
    await again.fill("12345679");
    await change.click();
    await page.getByRole("status").getByText("Las passphrases no coinciden.").waitFor();
    expect(d.svc.sent.filter((r) => r.path === "/v1/change-passphrase")).toEqual([]);
    await again.fill("12345678");

    d.changePassphraseError = "keyring: no se pudo reescribir wrapped.json";
    await change.click();
    await page.getByRole("status").getByText("keyring: no se pudo reescribir wrapped.json").waitFor();
    expect(await field.inputValue()).toBe("12345678");

    d.changePassphraseError = "";
    await change.click();
    await page
      .getByRole("status")
      .getByText("Passphrase cambiada. La clave de recuperación del papel sigue siendo válida.")
      .waitFor();
    expect(await field.inputValue()).toBe("");
    expect(d.svc.passphrase).toBe("12345678");
    const sent = d.svc.sent.filter((r) => r.path === "/v1/change-passphrase").map((r) => JSON.parse(r.body ?? ""));
    expect(sent).toEqual([{ new: "12345678" }, { new: "12345678" }]);
  });

  it("shows a generated passphrase in clear until it is edited", async () => {
    const d = new FakeDesktop();
    const page = await openSettings(d);
    const field = page.getByLabel("Nueva passphrase (mínimo 8 caracteres)");
    await page.getByRole("button", { name: "Generar" }).click();
    expect(await field.evaluate((e) => (e as HTMLTextAreaElement).type)).toBe("textarea");
    expect((await field.inputValue()).split("-")).toHaveLength(6);
    await shoot(page, "settings-generated");
    // Shown to be written down, with a copy button and without a second field; sent as shown.
    expect(await page.getByLabel("Repítela").count()).toBe(0);
    await page.getByRole("button", { name: "Copiar" }).click();
    await expect.poll(() => d.svc.clipboard).toEqual([await field.inputValue()]);
    const generated = await field.inputValue();
    await page.getByRole("button", { name: "Cambiar", exact: true }).click();
    await page.getByRole("status").getByText("Passphrase cambiada.", { exact: false }).waitFor();
    expect(d.svc.passphrase).toBe(generated);

    await page.getByRole("button", { name: "Generar" }).click();
    await field.press("End");
    await field.press("Backspace");
    expect(await field.getAttribute("type")).toBe("password");
    // Edited, it is typed text again: the second field is back and must match it.
    await page.getByLabel("Repítela").waitFor();
    await page.getByRole("button", { name: "Cambiar", exact: true }).click();
    await page.getByRole("status").getByText("Las passphrases no coinciden.").waitFor();
  });

  for (const size of WINDOW_SIZES) {
    it(`shows the whole of the longest generated passphrase at ${size.width}x${size.height}`, async () => {
      const d = new FakeDesktop();
      const page = await openSettings(d);
      await page.setViewportSize(size);
      const longest = PASSPHRASE_WORDS.reduce((a, b) => (b.length > a.length ? b : a));
      await fixRandomBytes(page, PASSPHRASE_WORDS.indexOf(longest));
      await page.getByRole("button", { name: "Generar" }).click();
      const field = page.getByLabel("Nueva passphrase (mínimo 8 caracteres)");
      expect(await field.inputValue()).toBe(Array(6).fill(longest).join("-"));
      expect(await fieldFit(field)).toEqual({ hiddenWidth: 0, hiddenHeight: 0, inWindow: true });
      await shoot(page, `settings-generated-${size.width}x${size.height}`);
    });
  }
});

describe("updates", () => {
  it("in mode auto waits while a copy runs, then installs and restarts", async () => {
    const d = new FakeDesktop();
    d.svc.jobs = [{ id: "docs", lastFired: "", nextDue: "" }];
    d.svc.running = ["docs"];
    d.offeredVersion = "0.1.3";
    const page = await openSettings(d);
    const phase = page.getByTestId("update-phase");
    await phase
      .getByText("La versión 0.1.3 está descargada; se instalará en cuanto termine la copia en marcha.")
      .waitFor();
    expect(d.updateCalls).toEqual(["check", "download 0.1.3"]);
    await shoot(page, "settings-update-waiting");

    // Each step below lets two status polls pass, so a wrong early install would have happened.
    const statusReads = () => d.svc.paths("GET").filter((p) => p === "/v1/status").length;
    const twoPolls = async () => {
      const seen = statusReads();
      await expect.poll(statusReads, { timeout: 10_000 }).toBeGreaterThanOrEqual(seen + 2);
    };
    // Still copying at the next look: it keeps waiting.
    await page.clock.fastForward(TEN_MINUTES);
    await twoPolls();
    expect(d.updateCalls).toEqual(["check", "download 0.1.3"]);
    // The copy ends, but the installation waits for its next look.
    d.svc.running = [];
    await twoPolls();
    expect(d.updateCalls).toEqual(["check", "download 0.1.3"]);

    await page.clock.fastForward(TEN_MINUTES);
    await expect.poll(() => d.updateCalls).toEqual(["check", "download 0.1.3", "install 0.1.3", "restart"]);
    await phase.getByText("Instalando la versión 0.1.3… la aplicación se reiniciará sola.").waitFor();
  });

  it("in mode avisar installs only on request, and the mode survives a restart", async () => {
    const d = new FakeDesktop();
    const page = await openSettings(d);
    await page.getByLabel("Avisarme y decido yo").check();
    d.offeredVersion = "0.1.3";
    await page.reload();
    await page.getByRole("button", { name: "Ajustes" }).click();
    await page.getByTestId("update-phase").getByText("Hay una versión nueva (0.1.3) lista para instalar.").waitFor();
    expect(await page.getByLabel("Avisarme y decido yo").isChecked()).toBe(true);
    expect(d.updateCalls).toEqual(["check", "check"]);
    await shoot(page, "settings-update-available");

    await page.getByRole("button", { name: "Actualizar y reiniciar" }).click();
    await expect.poll(() => d.updateCalls).toEqual(["check", "check", "download 0.1.3", "install 0.1.3", "restart"]);
  });

  it("switching to auto while an update waits installs it at once", async () => {
    const d = new FakeDesktop();
    const page = await openSettings(d);
    await page.getByLabel("Avisarme y decido yo").check();
    d.offeredVersion = "0.1.3";
    await page.getByRole("button", { name: "Buscar ahora" }).click();
    await page.getByTestId("update-phase").getByText("Hay una versión nueva (0.1.3) lista para instalar.").waitFor();
    expect(d.updateCalls).toEqual(["check", "check"]);
    await page.getByLabel("Instalar automáticamente (recomendado)").check();
    await expect.poll(() => d.updateCalls).toEqual(["check", "check", "download 0.1.3", "install 0.1.3", "restart"]);
    expect(await page.evaluate(() => localStorage.getItem("velatra.update.modo"))).toBe("auto");
  });

  it("a failed download shows the failure and keeps the install button", async () => {
    const d = new FakeDesktop();
    d.offeredVersion = "0.1.3";
    d.downloadError = "updater: la firma no corresponde al paquete descargado";
    const page = await openSettings(d);
    await page
      .getByTestId("update-phase")
      .getByText("No se pudo comprobar o instalar: updater: la firma no corresponde al paquete descargado")
      .waitFor();
    const retry = page.getByRole("button", { name: "Actualizar y reiniciar" });
    await shoot(page, "settings-update-failed");
    d.downloadError = "";
    await retry.click();
    await expect.poll(() => d.updateCalls).toEqual(["check", "download 0.1.3", "download 0.1.3", "install 0.1.3", "restart"]);
  });
});
