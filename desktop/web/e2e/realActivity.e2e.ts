import { mkdirSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { haveVelatrad, machineKeys, realStack, runJob } from "./support/realService";

// A run of the real service over a tree with something it does not back up (a program's socket):
// the activity view names the path and why, not only "1 otro".
describe.skipIf(!haveVelatrad)("skipped paths against the real service", () => {
  let socket: Server | undefined;
  const stack = realStack("activity", async (base) => {
    const source = join(base, "casa");
    mkdirSync(join(source, "programa"), { recursive: true });
    writeFileSync(join(source, "notas.txt"), "notas\n");
    socket = createServer();
    await new Promise<void>((done) => socket!.listen(join(source, "programa", "conexión.sock"), done));
    return {
      ...machineKeys(),
      jobs: { casa: { root: source, destinations: [{ id: "usb", type: "fs", path: join(base, "destino") }] } },
    };
  });
  afterAll(() => void socket?.close());

  beforeAll(() => runJob(stack.service(), "casa"), 60_000);

  it("shows each skipped path with its reason", async () => {
    const { page, problems } = await stack.open();
    await page.getByRole("button", { name: "Actividad" }).click();
    const card = page.locator("[data-run]").first();
    await card.getByText("Saltados: 1 otro").waitFor();
    expect(await card.getByTestId("skipped-paths").locator("li").allTextContents()).toEqual([
      "programa/conexión.sock — socket unix: no se respalda",
    ]);
    expect(problems).toEqual([]);
  });
});
