import type { Locator, Page } from "playwright-core";

/** The window's size at start, and the smallest it can be made. */
export const WINDOW_SIZES = [
  { width: 1080, height: 720 },
  { width: 860, height: 600 },
] as const;

/** Makes the page's secure random source answer `byte` for every byte it is asked for. */
export async function fixRandomBytes(page: Page, byte: number): Promise<void> {
  await page.evaluate((b) => {
    crypto.getRandomValues = (<T extends ArrayBufferView | null>(a: T): T => {
      if (a instanceof Uint8Array) a.fill(b);
      return a;
    }) as typeof crypto.getRandomValues;
  }, byte);
}

/** How much of a field's text lies outside its box, and whether the box lies inside the window. */
export async function fieldFit(field: Locator) {
  await field.scrollIntoViewIfNeeded();
  return field.evaluate((el) => {
    const e = el as HTMLInputElement | HTMLTextAreaElement;
    const box = e.getBoundingClientRect();
    return {
      hiddenWidth: e.scrollWidth - e.clientWidth,
      hiddenHeight: e.scrollHeight - e.clientHeight,
      inWindow: box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight,
    };
  });
}

/** Text of the page drawn from an emoji font (which a desktop may lack: it shows empty boxes). */
export async function emojiInText(page: Page): Promise<string[]> {
  return page.evaluate(() => document.body.innerText.match(/[\u{1F300}-\u{1FAFF}\u{2600}-\u{26FF}]/gu) ?? []);
}
