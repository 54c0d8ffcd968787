import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { PASSPHRASE_WORDS } from "../src/lib/passphrase";
import { FakeEditor } from "./support/fakeEditor";
import { FakeService } from "./support/fakeService";
import { ARTIFACTS, shoot } from "./support/harness";
import { emojiInText, fieldFit, fixRandomBytes, WINDOW_SIZES } from "./support/layout";
import { pagePerTest, type Page } from "./support/session";

const pages = pagePerTest();

const openWith = (svc: FakeService) => pages.open((c, a) => svc.command(c, a));

/** A machine without keys, set up from a typed passphrase, on the recovery key screen. */
async function atRecoveryKey(svc: FakeService) {
  svc.configured = false;
  const page = await openWith(svc);
  await page.locator("#p1").fill("una passphrase larga");
  await page.getByLabel("Repítela").fill("una passphrase larga");
  await page.getByRole("button", { name: "Crear mis claves" }).click();
  await page.getByRole("heading", { name: "Tu clave de recuperación" }).waitFor();
  return page;
}

/** A locked machine whose passphrase is "correcta-grapa", on the unlock screen. */
async function atUnlock(svc: FakeService) {
  svc.locked = true;
  svc.passphrase = "correcta-grapa";
  const page = await openWith(svc);
  await page.getByRole("heading", { name: "Desbloquear Velatra" }).waitFor();
  return page;
}

describe("setup screen", () => {
  it("needs 8 characters and matching fields, then shows the recovery key until it is confirmed", async () => {
    const svc = new FakeService();
    svc.configured = false;
    const page = await openWith(svc);
    await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("p1");
    await shoot(page, "setup");

    const create = page.getByRole("button", { name: "Crear mis claves" });
    await page.locator("#p1").fill("1234567");
    expect(await create.isDisabled()).toBe(true);
    await page.locator("#p1").fill("12345678");
    expect(await create.isEnabled()).toBe(true);

    await page.getByLabel("Repítela").fill("12345679");
    await create.click();
    await page.getByText("Las passphrases no coinciden.").waitFor();
    expect(svc.paths("POST")).toEqual([]);

    await page.getByLabel("Repítela").fill("12345678");
    await create.click();
    await page.getByRole("heading", { name: "Tu clave de recuperación" }).waitFor();
    expect(svc.sent.find((r) => r.path === "/v1/setup" && r.method === "POST")?.body).toBe('{"passphrase":"12345678"}');
    const key = page.getByTestId("recovery-key");
    expect(await key.textContent()).toBe(svc.recoveryKey);
    expect(await key.evaluate((e) => getComputedStyle(e).userSelect)).toBe("text");
    await shoot(page, "setup-recovery");

    await page.getByRole("button", { name: "Copiar" }).click();
    await page.getByRole("button", { name: "Copiado ✓" }).waitFor();
    expect(svc.clipboard).toEqual([svc.recoveryKey]);

    // Polls now find the machine configured and unlocked; the key stays on view.
    const polls = svc.paths().filter((p) => p === "/v1/status").length;
    await expect.poll(() => svc.paths().filter((p) => p === "/v1/status").length, { timeout: 5000 }).toBeGreaterThan(polls);
    expect(await key.isVisible()).toBe(true);

    const continuar = page.getByRole("button", { name: "Continuar" });
    expect(await continuar.isDisabled()).toBe(true);
    await page.getByLabel("La he apuntado en un lugar seguro").check();
    await continuar.click();
    await page.getByText("Sin copias configuradas todavía.").waitFor();
  });

  it("prints the recovery kit alone", async () => {
    const svc = new FakeService();
    const page = await atRecoveryKey(svc);

    const kitHeading = page.getByRole("heading", { name: "Velatra — Kit de recuperación" });
    expect(await kitHeading.isVisible()).toBe(false);
    await page.emulateMedia({ media: "print" });
    expect(await kitHeading.isVisible()).toBe(true);
    expect(await page.getByRole("heading", { name: "Tu clave de recuperación" }).isVisible()).toBe(false);
    await page.screenshot({ path: join(ARTIFACTS, "recovery-kit-print.png") });

    const pdf = join(ARTIFACTS, "recovery-kit.pdf");
    await page.pdf({ path: pdf, format: "A4", printBackground: true });
    await page.emulateMedia({ media: "screen" });
    const info = execFileSync("pdfinfo", [pdf], { encoding: "utf8" });
    expect(info).toMatch(/^Pages:\s+1$/m);
    const text = execFileSync("pdftotext", [pdf, "-"], { encoding: "utf8" }).replace(/\s+/g, " ");
    expect(text).toContain("Velatra — Kit de recuperación");
    expect(text).toContain("Generado el 14 de diciembre de 2026. Guarda esta hoja aparte del ordenador.");
    expect(text).toContain("CLAVE DE RECUPERACIÓN");
    expect(text).toContain(svc.recoveryKey);
    expect(text).toContain(`Identidad del equipo: ${svc.machineId}`);
    expect(text).toContain("Si algún día lo necesitas");
    // The kit names the button the first screen of a new install offers (realRecover.e2e.ts).
    expect(text).toContain("En la primera pantalla, elige «Recuperar mis copias con la clave de recuperación»");
    expect(text).toContain("TolvenWorks no guarda ninguna copia.");
    expect(text).not.toContain("Tu clave de recuperación");
    expect(text).not.toContain("Imprimir el kit");
    execFileSync("pdftoppm", ["-png", "-r", "60", "-singlefile", pdf, join(ARTIFACTS, "recovery-kit-page")]);
  });

  it("keeps the recovery key through a passing outage of the service", async () => {
    const svc = new FakeService();
    const page = await atRecoveryKey(svc);
    await page.getByLabel("La he apuntado en un lugar seguro").check();
    svc.reachable = false;
    await page.getByRole("heading", { name: "El servicio de Velatra no responde" }).waitFor();
    expect(await page.getByTestId("recovery-key").isVisible()).toBe(false);
    svc.reachable = true;
    await page.getByTestId("recovery-key").waitFor();
    expect(await page.getByTestId("recovery-key").textContent()).toBe(svc.recoveryKey);
    expect(await page.getByLabel("La he apuntado en un lugar seguro").isChecked()).toBe(true);
  });

  it("generates six-word passphrases shown in clear, and brings the repetition back when edited", async () => {
    const svc = new FakeService();
    svc.configured = false;
    const page = await openWith(svc);
    const p1 = page.locator("#p1");
    await page.getByRole("button", { name: "Generar" }).click();
    const first = await p1.inputValue();
    expect(first.split("-")).toHaveLength(6);
    for (const w of first.split("-")) expect(PASSPHRASE_WORDS).toContain(w);
    expect(await p1.evaluate((e) => (e as HTMLTextAreaElement).type)).toBe("textarea");
    expect(await page.locator("#p2").count()).toBe(0);
    await page.getByText("Apunta esta passphrase junto a la clave de recuperación que viene ahora").waitFor();
    await shoot(page, "setup-generated");

    await page.getByRole("button", { name: "Copiar" }).click();
    expect(svc.clipboard).toEqual([first]);
    // One line, whatever is pressed: Enter adds nothing to it.
    await p1.press("End");
    await p1.press("Enter");
    expect(await p1.inputValue()).toBe(first);
    expect(await p1.evaluate((e) => (e as HTMLTextAreaElement).type)).toBe("textarea");

    await page.getByRole("button", { name: "Generar" }).click();
    const second = await p1.inputValue();
    expect(second).not.toBe(first);

    await p1.press("End");
    await p1.press("Backspace");
    expect(await p1.getAttribute("type")).toBe("password");
    // Typing goes on where it was, in the password field that took the generated one's place.
    await page.keyboard.type("x");
    expect(await p1.inputValue()).toBe(`${second.slice(0, -1)}x`);
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("p1");
    expect(await page.getByLabel("Repítela").inputValue()).toBe(second);
    await page.getByRole("button", { name: "Crear mis claves" }).click();
    await page.getByText("Las passphrases no coinciden.").waitFor();
  });
});

describe("the new passphrase of either key screen", () => {
  const screens: Array<{ name: string; submit: string; reach: (page: Page, fake: FakeEditor) => Promise<void> }> = [
    { name: "setup", submit: "Crear mis claves", reach: async () => undefined },
    {
      name: "recovery's key step",
      submit: "Recuperar mis copias",
      reach: async (page, fake) => {
        fake.recoverable = [{ machineId: fake.svc.machineId, points: 3, newest: "2026-06-14T20:00:00Z" }];
        fake.picks.push("/media/usb");
        await page.getByRole("button", { name: "Recuperar mis copias con la clave de recuperación" }).click();
        await page.locator('[data-provider="fs"]').click();
        await page.getByRole("button", { name: "Elegir…" }).click();
        await page.getByRole("button", { name: "Comprobar destino" }).click();
        await page.getByRole("button", { name: "Buscar copias aquí" }).click();
        await page.getByLabel(/^Clave de recuperación/).fill(fake.svc.recoveryKey);
      },
    },
  ];

  for (const screen of screens) {
    it(`on the ${screen.name}: "Generar" takes away a mismatch it has made untrue`, async () => {
      const fake = new FakeEditor();
      fake.svc.configured = false;
      const page = await pages.open((c, a) => fake.command(c, a));
      await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor();
      await screen.reach(page, fake);
      await page.locator("#p1").fill("una passphrase larga");
      await page.getByLabel("Repítela").fill("otra passphrase larga");
      await page.getByRole("button", { name: screen.submit, exact: true }).click();
      const mismatch = page.getByText("Las passphrases no coinciden.");
      await mismatch.waitFor();

      await page.getByRole("button", { name: "Generar" }).click();
      await expect.poll(() => mismatch.count()).toBe(0);
      expect((await page.locator("#p1").inputValue()).split("-")).toHaveLength(6);
      expect(fake.posts().filter((p) => p === "/v1/setup" || p === "/v1/recover")).toEqual([]);
    });
  }
});

describe("unlock screen", () => {
  it("shows the service's refusal, then unlocks with the recovery key without hyphens on Enter", async () => {
    const svc = new FakeService();
    const page = await atUnlock(svc);
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("secret");
    const unlock = page.getByRole("button", { name: "Desbloquear" });
    expect(await unlock.isDisabled()).toBe(true);
    await shoot(page, "unlock");

    await page.locator("#secret").fill("otra cosa");
    await unlock.click();
    await page.getByText("La passphrase o la clave de recuperación no es correcta. Revísala y vuelve a escribirla.").waitFor();
    expect(await page.locator("#secret").inputValue()).toBe("otra cosa");
    await shoot(page, "unlock-error");

    await page.locator("#secret").fill(svc.recoveryKey.replaceAll("-", ""));
    await page.locator("#secret").press("Enter");
    await page.getByText("Sin copias configuradas todavía.").waitFor();
  });

  it("stays unlocked when a 'locked' answer sent before the unlock arrives after it", async () => {
    const svc = new FakeService();
    const page = await atUnlock(svc);
    const sentBefore = svc.paths().length;
    const release = svc.holdSetupAnswers();
    await expect.poll(() => svc.paths().length, { timeout: 5000 }).toBeGreaterThan(sentBefore);
    await page.locator("#secret").fill("correcta-grapa");
    await page.getByRole("button", { name: "Desbloquear" }).click();
    await expect.poll(() => svc.locked).toBe(false);
    release(); // the held poll now answers "locked"
    await page.getByText("Sin copias configuradas todavía.").waitFor();
    await page.waitForTimeout(2500);
    expect(await page.getByRole("heading", { name: "Desbloquear Velatra" }).count()).toBe(0);
  });

  it("starts over only after the exact confirmation, then opens the setup screen", async () => {
    const svc = new FakeService();
    svc.locked = true;
    const page = await openWith(svc);
    await page.getByRole("button", { name: "He perdido mi passphrase y mi clave de recuperación" }).click();
    await page.getByRole("heading", { name: "Empezar de cero" }).waitFor();
    expect(await page.getByRole("button", { name: "He perdido mi passphrase y mi clave de recuperación" }).count()).toBe(0);
    const startOver = page.getByRole("button", { name: "Empezar de cero" });
    const confirm = page.getByLabel("Escribe EMPEZAR DE CERO para confirmar");
    await confirm.fill("empezar de cero");
    expect(await startOver.isDisabled()).toBe(true);
    await confirm.fill("EMPEZAR  DE CERO");
    expect(await startOver.isDisabled()).toBe(true);
    await confirm.fill("EMPEZAR DE CERO");
    expect(await startOver.isEnabled()).toBe(true);
    await shoot(page, "unlock-start-over");
    await startOver.click();
    await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor();
    expect(svc.sent.find((r) => r.path === "/v1/start-over")?.body).toBe('{"confirm":"EMPEZAR DE CERO"}');
  });

  it("follows the service: unlocked elsewhere it leaves for the main screen, locked again it comes back", async () => {
    const svc = new FakeService();
    const page = await atUnlock(svc);
    svc.locked = false; // another window, or the keychain, unlocked it
    await page.getByText("Sin copias configuradas todavía.").waitFor({ timeout: 5000 });
    svc.locked = true;
    await page.getByRole("heading", { name: "Desbloquear Velatra" }).waitFor({ timeout: 5000 });
    svc.configured = false; // started over elsewhere
    await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor({ timeout: 5000 });
  });
});

describe("setup screen and the service's state", () => {
  it("a machine set up elsewhere leaves the setup screen, but never the recovery key of its own setup", async () => {
    const svc = new FakeService();
    svc.configured = false;
    const page = await openWith(svc);
    await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor();
    svc.configured = true;
    svc.locked = true;
    await page.getByRole("heading", { name: "Desbloquear Velatra" }).waitFor({ timeout: 5000 });
  });

  it("the recovery key of its own setup stays while the service says configured and unlocked", async () => {
    const page = await atRecoveryKey(new FakeService());
    await page.waitForTimeout(4500); // two polls that say configured and unlocked
    await page.getByRole("heading", { name: "Tu clave de recuperación" }).waitFor({ timeout: 100 });
  });
});

describe("key screens in a small window", () => {
  const longest = PASSPHRASE_WORDS.reduce((a, b) => (b.length > a.length ? b : a));

  for (const size of WINDOW_SIZES) {
    it(`shows the whole of the longest generated passphrase at ${size.width}x${size.height}`, async () => {
      const svc = new FakeService();
      svc.configured = false;
      const page = await openWith(svc);
      await page.setViewportSize(size);
      await fixRandomBytes(page, PASSPHRASE_WORDS.indexOf(longest));
      await page.getByRole("button", { name: "Generar" }).click();
      const p1 = page.locator("#p1");
      expect(await p1.inputValue()).toBe(Array(6).fill(longest).join("-"));
      expect(await fieldFit(p1)).toEqual({ hiddenWidth: 0, hiddenHeight: 0, inWindow: true });
      await shoot(page, `setup-generated-${size.width}x${size.height}`);
    });
  }

  it("breaks the recovery key only between its groups", async () => {
    const svc = new FakeService();
    svc.recoveryKey = "WWWWW-7XRTQ-PZ9WM-4HNBK-62CDW-JV8EM-TY5FQ-76GPB";
    const page = await atRecoveryKey(svc);
    await page.setViewportSize(WINDOW_SIZES[1]);
    const key = page.getByTestId("recovery-key");
    expect(await key.textContent()).toBe(svc.recoveryKey);
    const lines = await key.evaluate((el) => {
      const tops = new Set<number>();
      const cut: string[] = [];
      for (const group of Array.from(el.querySelectorAll("span"))) {
        const rects = group.getClientRects();
        if (rects.length !== 1) cut.push(group.textContent ?? "");
        for (const r of Array.from(rects)) tops.add(Math.round(r.top));
      }
      return { count: tops.size, cut };
    });
    expect(lines.cut).toEqual([]);
    expect(lines.count).toBeGreaterThan(1); // it does break, and only where allowed
    await shoot(page, "setup-recovery-860x600");
  });

  it("scrolls the unlock screen with its error and the start-over panel to its top and its bottom", async () => {
    const svc = new FakeService();
    const page = await atUnlock(svc);
    await page.setViewportSize(WINDOW_SIZES[1]);
    await page.locator("#secret").fill("otra cosa");
    await page.getByRole("button", { name: "Desbloquear" }).click();
    await page.getByText("La passphrase o la clave de recuperación no es correcta. Revísala y vuelve a escribirla.").waitFor();
    await page.getByRole("button", { name: "He perdido mi passphrase y mi clave de recuperación" }).click();

    const screen = page.getByTestId("centered-screen");
    const overflow = await screen.evaluate((el) => el.scrollHeight - el.clientHeight);
    expect(overflow).toBeGreaterThan(0); // taller than the window: the case that matters
    const heading = page.getByRole("heading", { name: "Desbloquear Velatra" });
    expect((await heading.boundingBox())?.y).toBeGreaterThanOrEqual(0);
    await shoot(page, "unlock-start-over-860x600");
    await screen.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const startOver = await page.getByRole("button", { name: "Empezar de cero" }).boundingBox();
    expect(startOver && startOver.y + startOver.height).toBeLessThanOrEqual(WINDOW_SIZES[1].height);
    expect(await emojiInText(page)).toEqual([]);
  });
});
