import { describe, expect, it } from "vitest";
import { PASSPHRASE_WORDS, generatePassphrase } from "./passphrase";

describe("PASSPHRASE_WORDS", () => {
  it("holds 256 distinct lower-case ASCII words of 3 to 10 letters", () => {
    expect(PASSPHRASE_WORDS).toHaveLength(256);
    expect(new Set(PASSPHRASE_WORDS).size).toBe(256);
    for (const w of PASSPHRASE_WORDS) expect(w).toMatch(/^[a-z]{3,10}$/);
  });

  it.each([
    [0, "abeto"],
    [1, "abrigo"],
    [127, "faro"],
    [255, "pez"],
  ])("keeps entry %d as %s", (i, word) => {
    expect(PASSPHRASE_WORDS[i]).toBe(word);
  });
});

describe("generatePassphrase", () => {
  const fixed = (...bytes: number[]) => (n: number) => {
    expect(n).toBe(bytes.length);
    return Uint8Array.from(bytes);
  };

  it("picks word i by byte i and joins with hyphens", () => {
    expect(generatePassphrase(6, fixed(0, 1, 2, 253, 254, 255))).toBe("abeto-abrigo-aceite-perla-pesa-pez");
  });

  it("takes the word count it is given", () => {
    expect(generatePassphrase(3, fixed(10, 10, 10))).toBe("altura-altura-altura");
  });

  it("draws six words from the secure generator by default, a new draw each time", () => {
    const seen = new Set<string>();
    for (let i = 0; i < 20; i++) {
      const p = generatePassphrase();
      const words = p.split("-");
      expect(words).toHaveLength(6);
      for (const w of words) expect(PASSPHRASE_WORDS).toContain(w);
      seen.add(p);
    }
    expect(seen.size).toBeGreaterThan(1);
  });
});
