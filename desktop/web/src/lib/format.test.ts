import { describe, expect, it } from "vitest";
import {
  errorText,
  formatCount,
  formatDateTime,
  formatLocalMinute,
  formatLongDate,
  formatRelativeTime,
  formatSize,
  parseRfc3339,
  percentOf,
  plural,
} from "./format";

describe("formatSize: decimal units as a file manager shows them, one decimal below 100", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [999, "999 B"],
    [1000, "1 kB"],
    [1024, "1 kB"],
    [1536, "1,5 kB"],
    [1250, "1,3 kB"],
    [99_949, "99,9 kB"],
    [99_960, "100 kB"],
    [102_400, "102 kB"],
    [999_400, "999 kB"],
    [999_600, "1 MB"],
    [1_500_000, "1,5 MB"],
    [300_000_000, "300 MB"],
    [314_572_800, "315 MB"],
    [12_340_000_000, "12,3 GB"],
    [1e12, "1 TB"],
    [1e15, "1000 TB"],
  ])("%d bytes -> %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("plural", () => {
  it.each([
    [0, "0 días"],
    [1, "1 día"],
    [2, "2 días"],
    [12345, "12.345 días"],
  ])("%d -> %s", (n, text) => {
    expect(plural(n, "día", "días")).toBe(text);
  });
});

describe("dates and times in one style", () => {
  it("formatDateTime gives the local day, short month, year and 24-hour time", () => {
    // The test runs with the machine's zone: build the instant from local parts.
    expect(formatDateTime(new Date(2026, 11, 14, 9, 5))).toBe("14 dic 2026, 09:05");
    expect(formatDateTime(new Date(2026, 8, 1, 23, 59))).toBe("1 sept 2026, 23:59");
    expect(formatDateTime("no es una fecha")).toBe("—");
  });

  it.each([
    ["2026-12-13 18:40", "13 dic 2026, 18:40"],
    ["2026-01-02 07:03", "2 ene 2026, 07:03"],
    ["2026-13-02 07:03", "2026-13-02 07:03"],
    ["ayer", "ayer"],
  ])("a browsed entry's time %j reads %j", (text, shown) => {
    expect(formatLocalMinute(text)).toBe(shown);
  });
});

describe("formatCount groups thousands with a period from five digits on", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1234, "1234"],
    [9999, "9999"],
    [12345, "12.345"],
    [123456, "123.456"],
    [1234567, "1.234.567"],
    [-12345, "-12.345"],
  ])("%d -> %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});

describe("parseRfc3339", () => {
  it.each([
    ["2026-01-31T10:00:00Z", Date.UTC(2026, 0, 31, 10)],
    ["2026-01-31T10:00:00+01:00", Date.UTC(2026, 0, 31, 9)],
    ["2026-01-31T10:00:00-05:30", Date.UTC(2026, 0, 31, 15, 30)],
    ["2026-01-31T10:00:00.123456789+01:00", Date.UTC(2026, 0, 31, 9, 0, 0, 123)],
    ["2026-01-31t10:00:00z", Date.UTC(2026, 0, 31, 10)],
  ])("%s", (text, ms) => {
    expect(parseRfc3339(text)).toBe(ms);
  });

  it("reads year 1 as year 1, not 1901", () => {
    expect(new Date(parseRfc3339("0001-01-01T00:00:00Z")).getUTCFullYear()).toBe(1);
  });

  it.each(["", "ayer", "2026-01-31", "2026-01-31T10:00:00"])("refuses %j", (text) => {
    expect(parseRfc3339(text)).toBeNaN();
  });
});

describe("formatRelativeTime", () => {
  const ref = Date.UTC(2026, 5, 15, 12, 0, 0);
  const ago = (seconds: number) => new Date(ref - seconds * 1000);
  it.each([
    [0, "hace un momento"],
    [59, "hace un momento"],
    [60, "hace 1 min"],
    [59 * 60 + 59, "hace 59 min"],
    [3600, "hace 1 h"],
    [23 * 3600 + 3599, "hace 23 h"],
    [24 * 3600, "ayer"],
    [47 * 3600, "ayer"],
    [48 * 3600, "hace 2 días"],
    [-300, "hace un momento"],
  ])("%d seconds ago -> %s", (seconds, text) => {
    expect(formatRelativeTime(ago(seconds), ref)).toBe(text);
  });

  it("takes RFC 3339 texts with their offset", () => {
    expect(formatRelativeTime("2026-06-15T13:55:00+02:00", "2026-06-15T12:00:00Z")).toBe("hace 5 min");
  });

  it("counts the service's unset time in hundreds of thousands of days", () => {
    const text = formatRelativeTime("0001-01-01T00:00:00Z", ref);
    const days = Number(/^hace (\d+) días$/.exec(text)?.[1]);
    expect(days).toBeGreaterThan(700_000);
    expect(days).toBeLessThan(800_000);
  });

  it("defaults the reference to now", () => {
    expect(formatRelativeTime(new Date(Date.now() - 3 * 3600 * 1000))).toBe("hace 3 h");
  });

  it("shows a dash for a time it cannot read", () => {
    expect(formatRelativeTime("mañana", ref)).toBe("—");
  });
});

describe("formatLongDate", () => {
  it.each([
    [new Date(2026, 11, 14), "14 de diciembre de 2026"],
    [new Date(2025, 0, 1), "1 de enero de 2025"],
    [new Date(2024, 8, 30), "30 de septiembre de 2024"],
  ])("%s -> %s", (date, text) => {
    expect(formatLongDate(date)).toBe(text);
  });
});

describe("percentOf", () => {
  it.each([
    [0, 10, 0],
    [1, 3, 33],
    [199, 200, 100],
    [1, 200, 1],
    [1, 400, 0],
    [250, 200, 100],
  ])("%d of %d -> %d", (done, total, pct) => {
    expect(percentOf(done, total)).toBe(pct);
  });
});

describe("errorText", () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  it.each<[string, unknown, string]>([
    ["an Error", new Error("se rompió"), "se rompió"],
    ["a text", "sin conexión", "sin conexión"],
    ["an object with a message", { message: "m" }, "m"],
    ["an object with an empty message", { message: "", code: 5 }, '{"message":"","code":5}'],
    ["an object without message", { error: "x" }, '{"error":"x"}'],
    ["an object that cannot be written", circular, "error desconocido del servicio"],
    ["null", null, "error desconocido del servicio"],
    ["undefined", undefined, "error desconocido del servicio"],
    ["a number", 42, "42"],
    ["a boolean", false, "false"],
  ])("%s", (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
