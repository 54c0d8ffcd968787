import { describe, expect, it } from "vitest";
import { parseTime24 } from "./time";

describe("24-hour times", () => {
  it.each([
    ["09:00", "09:00"],
    ["9:00", "09:00"],
    ["9", "09:00"],
    ["21.30", "21:30"],
    ["21h30", "21:30"],
    ["2130", "21:30"],
    ["905", "09:05"],
    [" 07:05 ", "07:05"],
    ["00:00", "00:00"],
    ["23:59", "23:59"],
  ])("%j reads as %j", (typed, time) => {
    expect(parseTime24(typed)).toBe(time);
  });

  it.each(["", "24:00", "12:60", "9:5", "09:00 AM", "9pm", "12:00:00", "-1", "123456", "ab:cd"])("%j is not a time", (typed) => {
    expect(parseTime24(typed)).toBeNull();
  });
});
