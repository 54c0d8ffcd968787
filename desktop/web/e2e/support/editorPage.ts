import type { FakeEditor } from "./fakeEditor";
import type { Page } from "./session";

/** The job editor, open as a dialog over the page. */
export const dialog = (page: Page) => page.getByRole("dialog");
export const button = (page: Page, name: string | RegExp) => dialog(page).getByRole("button", { name, exact: true });
export const field = (page: Page, label: string | RegExp) => dialog(page).getByLabel(label, { exact: true });

/** From the home view to step "Dónde" of a new job that copies D:\Fotos. */
export async function toDestinationStep(page: Page, fake: FakeEditor): Promise<void> {
  await page.getByRole("button", { name: "Nueva copia", exact: true }).click();
  fake.picks.push("D:\\Fotos");
  await button(page, "Elegir carpeta…").click();
  await button(page, "Continuar").click();
  await button(page, "Continuar").click();
  await dialog(page).getByText("¿Dónde guardo las copias?").waitFor();
}

/** "Atrás" out of a destination form that holds something: the editor asks, and the form is dropped. */
export async function dropForm(page: Page): Promise<void> {
  await button(page, "Atrás").click();
  await page.getByRole("alertdialog", { name: "¿Cerrar sin guardar?" }).getByRole("button", { name: "Cerrar sin guardar" }).click();
}
