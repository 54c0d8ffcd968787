import { describe, expect, it } from "vitest";
import { FakeService, PIPE_ERROR } from "./support/fakeService";
import { shoot } from "./support/harness";
import { pagePerTest } from "./support/session";

const pages = pagePerTest();

describe("connection gate", () => {
  it("shows 'Conectando…' before the first answer, then the down screen, and reconnects by itself", async () => {
    const svc = new FakeService();
    const release = svc.holdSetupAnswers();
    svc.reachable = false;
    const page = await pages.open((c, a) => svc.command(c, a));
    await page.getByText("Conectando con el servicio…").waitFor();
    await shoot(page, "gate-probing");
    release();
    await page.getByRole("heading", { name: "El servicio de Velatra no responde" }).waitFor();
    // It says how to start the service, with the command to copy.
    await page.getByText("El servicio que hace las copias (velatrad) no está en marcha", { exact: false }).waitFor();
    await page.getByText("systemctl --user enable --now velatrad", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Copiar" }).click();
    await expect.poll(() => svc.clipboard).toEqual(["systemctl --user enable --now velatrad"]);
    expect(await page.locator("body").innerText()).not.toContain("socket");
    await shoot(page, "gate-down");
    svc.reachable = true;
    await page.getByText("Sin copias configuradas todavía.").waitFor();
    expect(PIPE_ERROR).toContain("no se pudo conectar");
  });

  it("with the service locked, shows the unlock screen and never asks for the status", async () => {
    const svc = new FakeService();
    svc.locked = true;
    const page = await pages.open((c, a) => svc.command(c, a));
    await page.getByRole("heading", { name: "Desbloquear Velatra" }).waitFor();
    await expect
      .poll(() => svc.paths("GET").filter((p) => p === "/v1/setup").length, { timeout: 10_000 })
      .toBeGreaterThanOrEqual(2);
    expect(svc.paths()).not.toContain("/v1/status");
  });

  it("polls one request at a time", async () => {
    const svc = new FakeService();
    const page = await pages.open((c, a) => svc.command(c, a));
    await page.getByText("Sin copias configuradas todavía.").waitFor();
    const release = svc.holdSetupAnswers();
    const before = svc.paths().length;
    await page.waitForTimeout(4500);
    // Two ticks fell while the held poll was out: neither sent a request.
    expect(svc.paths().slice(before).filter((p) => p === "/v1/setup")).toHaveLength(1);
    release();
  });

  it("a failed status read shows the down screen too", async () => {
    const svc = new FakeService();
    const page = await pages.open(async (c, a) => {
      if (c === "ipc_get" && a.path === "/v1/status") return { status: 500, body: '{"error":"state: base de datos bloqueada"}' };
      return svc.command(c, a);
    });
    await page.getByRole("heading", { name: "El servicio de Velatra no responde" }).waitFor();
  });

  it("serves fonts from the page itself under the content policy", async () => {
    const svc = new FakeService();
    const page = await pages.open((c, a) => svc.command(c, a));
    await page.getByText("Sin copias configuradas todavía.").waitFor();
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [document.fonts.check('600 14px "Inter Variable"'), document.fonts.check('14px "JetBrains Mono Variable"')];
    });
    expect(fonts).toEqual([true, true]);
    const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(family).toContain("Inter Variable");
  });
});
