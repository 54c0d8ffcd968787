import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { serveBuiltPage, type StaticSite } from "./staticServer";

const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const ARTIFACTS = join(WEB_ROOT, "test-artifacts");
const DIST = join(WEB_ROOT, "dist");

/** A fixed "now" for the page, so relative times and the kit's date do not drift. */
export const NOW = "2026-12-14T12:00:00Z";

/** Minutes before NOW, as the service would write the time. */
export function minutesAgo(minutes: number): string {
  return new Date(Date.parse(NOW) - minutes * 60_000).toISOString().replace(".000Z", "Z");
}

export type NativeHandler = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface Harness {
  browser: Browser;
  site: StaticSite;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  mkdirSync(ARTIFACTS, { recursive: true });
  const site = await serveBuiltPage(DIST);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    site,
    async close() {
      await browser.close();
      await site.close();
    },
  };
}

export interface OpenPage {
  page: Page;
  context: BrowserContext;
  /** Console errors and uncaught page errors (a content-policy refusal lands here). */
  problems: string[];
}

/**
 * Opens the built page with `native` standing in for the window's message
 * handler: the page's own bridge code runs unchanged, and each message is
 * answered in Node. Failures reach the page as plain texts, as the window
 * sends them.
 */
export async function openPage(h: Harness, native: NativeHandler): Promise<OpenPage> {
  const context = await h.browser.newContext({
    viewport: { width: 1080, height: 720 },
    timezoneId: "Europe/Madrid",
    locale: "en-US",
  });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.exposeFunction("__velatraNative", async (message: { command: string; args: Record<string, unknown> }) => {
    try {
      const value = await native(message.command, message.args);
      return { ok: true, value: JSON.stringify(value ?? null) };
    } catch (e) {
      return { ok: false, error: typeof e === "string" ? e : String((e as Error).message ?? e) };
    }
  });
  await page.addInitScript(() => {
    type Reply = { ok: boolean; value?: string; error?: string };
    const w = window as unknown as {
      __velatraNative: (m: unknown) => Promise<Reply>;
      webkit: unknown;
    };
    w.webkit = {
      messageHandlers: {
        velatra: {
          postMessage: async (message: unknown) => {
            const reply = await w.__velatraNative(message);
            if (!reply.ok) throw reply.error;
            return reply.value;
          },
        },
      },
    };
  });
  await page.clock.setFixedTime(new Date(NOW));
  await page.goto(h.site.url);
  return { page, context, problems };
}

/** Saves the page as it is now in the light and the dark scheme. */
export async function shoot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  for (const colorScheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({ path: join(ARTIFACTS, `${name}-${colorScheme}.png`), animations: "disabled" });
  }
  await page.emulateMedia({ colorScheme: "light" });
}
