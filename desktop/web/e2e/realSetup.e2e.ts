import { describe, expect, it } from "vitest";
import { shoot } from "./support/harness";
import { haveVelatrad, realStack } from "./support/realService";

// First start against the real service: a computer without keys is set up from the page, and
// the home view then says that no copies are configured.
describe.skipIf(!haveVelatrad)("setup against the real service", () => {
  const stack = realStack("setup", async () => ({}));

  it("sets the computer up and shows a home without jobs", async () => {
    const svc = stack.service();
    const open = await stack.open();
    const page = open.page;
    await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor({ timeout: 20_000 });
    await page.locator("#p1").fill("una passphrase larga");
    await page.getByLabel("Repítela").fill("una passphrase larga");
    await page.getByRole("button", { name: "Crear mis claves" }).click();
    await page.getByRole("heading", { name: "Tu clave de recuperación" }).waitFor({ timeout: 30_000 });
    await page.getByLabel("La he apuntado en un lugar seguro").check();
    await page.getByRole("button", { name: "Continuar" }).click();
    await page.getByText("Sin copias configuradas todavía.").waitFor({ timeout: 20_000 });
    await shoot(page, "setup-real-service");
    expect(await svc.get("/v1/setup"), svc.log()).toEqual({ configured: true, locked: false });
    expect(open.problems).toEqual([]);
  });
});
