import { describe, expect, it } from "vitest";
import { versionLabel } from "./version";

describe("versionLabel", () => {
  it.each([
    ["0.1.2 (abc1234 · 2026-01-31)", "v0.1.2 · abc1234", "Velatra v0.1.2 (abc1234 · 2026-01-31)"],
    ["0.1.2", "v0.1.2", "Velatra v0.1.2"],
    ["0.1.2-dev extra", "v0.1.2-dev", "Velatra v0.1.2-dev extra"],
  ])("%s", (version, text, hint) => {
    expect(versionLabel(version)).toEqual({ text, hint });
  });
});
