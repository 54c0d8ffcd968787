import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export interface Finding {
  rule: string;
  impact: string;
  targets: string[];
  summary: string;
}

/**
 * Runs axe-core's WCAG 2 A and AA rules over the page as it is now, in the
 * given colour scheme, and returns what it finds of serious or critical
 * impact. The script goes in through the debugging protocol, so the page's
 * content policy does not have to make room for it.
 */
export async function audit(page: Page, colorScheme: "light" | "dark"): Promise<Finding[]> {
  await page.emulateMedia({ colorScheme, reducedMotion: "reduce" });
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: typeof import("axe-core") }).axe;
    const result = await axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] } });
    return result.violations.map((v) => ({
      rule: v.id,
      impact: v.impact ?? "",
      targets: v.nodes.map((n) => n.target.join(" ")),
      summary: v.nodes.map((n) => n.failureSummary ?? "").join(" | "),
    }));
  });
  await page.emulateMedia({ colorScheme: "light", reducedMotion: null });
  return found.filter((f) => f.impact === "serious" || f.impact === "critical");
}
