import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { audit } from "./support/axe";
import { shoot } from "./support/harness";
import { haveVelatrad, machineKeys, realStack } from "./support/realService";

/** Where the focus is: inside the open editor, inside the close question, or elsewhere. */
const focusIn = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el?.closest('[role="alertdialog"]')) return "question";
    if (el?.closest('[role="dialog"]')) return "editor";
    return el?.textContent?.trim() || el?.tagName || "nothing";
  });

const focusedText = (page: Page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");

/** Presses Tab (or Shift+Tab) until the focused control reads `text`; fails after `most` presses. */
async function tabTo(page: Page, text: string, most = 40, key = "Tab") {
  for (let i = 0; i < most; i++) {
    if ((await focusedText(page)) === text) return;
    await page.keyboard.press(key);
  }
  throw new Error(`no control "${text}" within ${most} presses of ${key}`);
}

async function auditBoth(page: Page, screen: string): Promise<string[]> {
  const out: string[] = [];
  for (const scheme of ["light", "dark"] as const) {
    for (const f of await audit(page, scheme)) out.push(`${screen} (${scheme}): ${f.rule} ${f.targets.join(", ")}`);
  }
  return out;
}

// The job editor as a dialog, from the keyboard alone, over the real service: the focus never
// leaves it, the page behind cannot be reached, and closing it with changes asks first.
describe.skipIf(!haveVelatrad)("the job editor is a real dialog", () => {
  const stack = realStack("editor", async (base) => {
    mkdirSync(join(base, "casa"));
    writeFileSync(join(base, "casa", "notas.txt"), "notas\n");
    mkdirSync(join(base, "fotos"));
    mkdirSync(join(base, "disco"));
    return {
      ...machineKeys(),
      jobs: { casa: { root: join(base, "casa"), destinations: [{ id: "usb", type: "fs", path: join(base, "destino") }] } },
    };
  });

  it("keeps the focus inside, leaves the page behind inert, and asks before dropping changes", async () => {
    const { page, problems } = await stack.open([join(stack.base, "fotos")]);
    await page.locator('[data-job="casa"]').waitFor();
    const found: string[] = [];

    await tabTo(page, "Nueva copia");
    await page.keyboard.press("Enter");
    const editor = page.getByRole("dialog", { name: "Nueva copia" });
    await editor.getByText("¿Qué quieres proteger?").waitFor();
    expect(await focusIn(page)).toBe("editor");
    // Round and round, both ways: never out of the dialog.
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let i = 0; i < 30; i++) {
        await page.keyboard.press(key);
        expect(await focusIn(page), `${key} ${i + 1}`).toBe("editor");
      }
    }
    // The side bar and the view behind are inert: not reachable, not clickable.
    expect(await page.locator("nav").evaluate((el) => (el as HTMLElement).inert)).toBe(true);
    expect(await page.locator("main").evaluate((el) => (el as HTMLElement).inert)).toBe(true);
    found.push(...(await auditBoth(page, "editor")));

    // Nothing changed: Escape closes at once, and the focus goes back where it was.
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    expect(await focusedText(page)).toBe("Nueva copia");
    expect(await page.locator("nav").evaluate((el) => (el as HTMLElement).inert)).toBe(false);

    // A folder chosen: Escape asks, and keeping on is the default.
    await page.keyboard.press("Enter");
    await editor.getByText("¿Qué quieres proteger?").waitFor();
    await tabTo(page, "Elegir carpeta…");
    await page.keyboard.press("Enter");
    await expect.poll(() => editor.getByLabel("Carpeta a copiar").inputValue()).toBe(join(stack.base, "fotos"));
    await page.keyboard.press("Escape");
    const question = page.getByRole("alertdialog", { name: "¿Cerrar sin guardar?" });
    await question.getByText("Lo que has cambiado en esta copia se perderá.").waitFor();
    expect(await focusedText(page)).toBe("Seguir editando");
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      expect(await focusIn(page)).toBe("question");
    }
    await shoot(page, "editor-close-question");
    found.push(...(await auditBoth(page, "editor close question")));
    await page.keyboard.press("Escape");
    await question.waitFor({ state: "detached" });
    expect(await editor.getByLabel("Carpeta a copiar").inputValue()).toBe(join(stack.base, "fotos"));
    expect(await focusIn(page)).toBe("editor");

    // "Cancelar" asks too; closing without saving keeps the service's jobs as they were.
    await tabTo(page, "Cancelar");
    await page.keyboard.press("Enter");
    await tabTo(page, "Cerrar sin guardar", 5);
    await page.keyboard.press("Enter");
    await editor.waitFor({ state: "detached" });
    const status = await stack.service().get<{ jobs: { id: string }[] }>("/v1/status");
    expect(status.jobs.map((j) => j.id)).toEqual(["casa"]);
    expect(found).toEqual([]);
    expect(problems).toEqual([]);
  });

  it("asks before a destination form drops what was filled in, and never after the destination was added", async () => {
    const picks = [join(stack.base, "fotos"), join(stack.base, "disco"), join(stack.base, "disco")];
    const { page, problems } = await stack.open(picks);
    await page.locator('[data-job="casa"]').waitFor();
    await tabTo(page, "Nueva copia");
    await page.keyboard.press("Enter");
    const editor = page.getByRole("dialog", { name: "Nueva copia" });
    await editor.getByText("¿Qué quieres proteger?").waitFor();
    await tabTo(page, "Elegir carpeta…");
    await page.keyboard.press("Enter");
    await expect.poll(() => editor.getByLabel("Carpeta a copiar").inputValue()).toBe(join(stack.base, "fotos"));
    for (const heading of ["¿Cada cuánto?", "¿Dónde guardo las copias?"]) {
      await tabTo(page, "Continuar");
      await page.keyboard.press("Enter");
      await editor.getByText(heading).waitFor();
    }
    const question = page.getByRole("alertdialog", { name: "¿Cerrar sin guardar?" });
    const grid = editor.locator('[data-provider="sftp"]');
    const server = editor.getByLabel("Servidor");

    // An empty form closes at once, by Escape and by "Atrás".
    for (const close of ["Escape", "Atrás"]) {
      await editor.locator('[data-provider="sftp"]').focus();
      await page.keyboard.press("Enter");
      await server.waitFor();
      if (close === "Escape") await page.keyboard.press("Escape");
      else {
        await tabTo(page, "Atrás");
        await page.keyboard.press("Enter");
      }
      await grid.waitFor();
      expect(await question.count(), close).toBe(0);
      expect(await focusedText(page), close).toBe("SFTPservidor con SSH");
    }

    // Something typed: both ways ask, keeping on is the default and keeps what was typed.
    await grid.focus();
    await page.keyboard.press("Enter");
    await server.focus();
    await page.keyboard.type("nas.local");
    for (const close of ["Escape", "Atrás"]) {
      if (close === "Escape") await page.keyboard.press("Escape");
      else {
        await tabTo(page, "Atrás");
        await page.keyboard.press("Enter");
      }
      await question.getByText("Lo que has rellenado en este destino se perderá; el destino no se añadirá.").waitFor();
      expect(await focusedText(page), close).toBe("Seguir editando");
      await page.keyboard.press("Enter");
      await question.waitFor({ state: "detached" });
      expect(await server.inputValue(), close).toBe("nas.local");
    }
    await shoot(page, "editor-form-close-question");
    expect(await auditBoth(page, "destination form close question")).toEqual([]);

    // Dropping it closes the form only: the editor stays, with the folder chosen and no destination.
    await page.keyboard.press("Escape");
    await tabTo(page, "Cerrar sin guardar", 5);
    await page.keyboard.press("Enter");
    await grid.waitFor();
    // The keyboard goes on from the service the form was opened from.
    expect(await focusedText(page)).toBe("SFTPservidor con SSH");
    expect(await editor.isVisible()).toBe(true);
    expect(await editor.getByRole("list", { name: "Destinos" }).count()).toBe(0);

    // A folder chosen in the folder form counts as filled in.
    await editor.locator('[data-provider="fs"]').focus();
    await page.keyboard.press("Enter");
    await tabTo(page, "Elegir…");
    await page.keyboard.press("Enter");
    await expect.poll(() => editor.getByLabel("Carpeta destino (disco, USB, NAS montado)").inputValue()).toBe(join(stack.base, "disco"));
    await page.keyboard.press("Escape");
    await tabTo(page, "Cerrar sin guardar", 5);
    await page.keyboard.press("Enter");
    await grid.waitFor();

    // Checked and added by the real service: the form closes without a question, the destination listed.
    await editor.locator('[data-provider="fs"]').focus();
    await page.keyboard.press("Enter");
    await tabTo(page, "Elegir…");
    await page.keyboard.press("Enter");
    await tabTo(page, "Comprobar destino");
    await page.keyboard.press("Enter");
    await editor.getByRole("button", { name: "Añadir destino" }).waitFor();
    await tabTo(page, "Añadir destino");
    await page.keyboard.press("Enter");
    await editor.getByRole("list", { name: "Destinos" }).getByText("disco").waitFor();
    expect(await question.count()).toBe(0);

    // The editor's own question is back for the editor as a whole.
    await page.keyboard.press("Escape");
    await question.getByText("Lo que has cambiado en esta copia se perderá.").waitFor();
    await tabTo(page, "Cerrar sin guardar", 5);
    await page.keyboard.press("Enter");
    await editor.waitFor({ state: "detached" });
    expect(problems).toEqual([]);
  });
});
