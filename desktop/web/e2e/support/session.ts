import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { openPage, startHarness, type Harness, type NativeHandler, type OpenPage } from "./harness";

export type { Page };

export interface PageSession {
  /** Opens the built page with `native` answering the window's messages. */
  open(native: NativeHandler): Promise<Page>;
  /** Opens the page and goes to a view through its side-bar button. */
  openView(view: string, native: NativeHandler): Promise<Page>;
}

/**
 * One browser for the test file and one page per test, as hooks of the file
 * (call it at the top level): after each test the page must have logged no
 * console or page error, and it is closed.
 */
export function pagePerTest(): PageSession {
  let h: Harness | undefined;
  let open: OpenPage | undefined;
  beforeAll(async () => {
    h = await startHarness();
  });
  afterAll(async () => {
    await h?.close();
  });
  afterEach(async () => {
    expect(open?.problems ?? []).toEqual([]);
    await open?.context.close();
    open = undefined;
  });

  async function openWith(native: NativeHandler): Promise<Page> {
    if (!h) throw new Error("the browser has not started: pagePerTest() must be called at the top of the file");
    open = await openPage(h, native);
    return open.page;
  }
  return {
    open: openWith,
    async openView(view, native) {
      const page = await openWith(native);
      await page.getByRole("button", { name: view }).click();
      return page;
    },
  };
}
