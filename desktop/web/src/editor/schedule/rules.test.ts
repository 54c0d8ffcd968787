import { describe, expect, it } from "vitest";
import type { Schedule } from "../records";
import {
  addHour,
  defaultScheduleForm,
  describeSchedule,
  EVERY_12H,
  EVERY_168H,
  formFromSchedule,
  HOUR_NS,
  isScheduleComplete,
  joinList,
  parseMonthDays,
  scheduleFromForm,
  scheduleSummary,
  toggleWeekday,
  type ScheduleForm,
  type ScheduleSummary,
} from "./rules";

const form = (over: Partial<ScheduleForm>): ScheduleForm => ({ ...defaultScheduleForm, ...over });

describe("scheduleFromForm and formFromSchedule", () => {
  it.each<[string, ScheduleForm, Schedule]>([
    ["every day at one time", form({ hora: "07:30" }), { At: "07:30" }],
    ["twice a day", form({ preset: "12h" }), { Every: 43_200_000_000_000 }],
    ["every week", form({ preset: "168h" }), { Every: 604_800_000_000_000 }],
    [
      "days of the month with their own hours",
      form({ preset: "custom", monthDays: [15, 1], monthHours: ["08:00", "20:00"] }),
      { MonthDays: [15, 1], Hours: ["08:00", "20:00"] },
    ],
    [
      "times per weekday, Sunday first by number",
      form({ preset: "custom", porDia: { 5: ["18:00"], 1: ["09:00"], 0: ["10:00", "12:00"] } }),
      {
        Slots: [
          { Weekday: 0, Hours: ["10:00", "12:00"] },
          { Weekday: 1, Hours: ["09:00"] },
          { Weekday: 5, Hours: ["18:00"] },
        ],
      },
    ],
  ])("%s survives the round trip", (_name, f, schedule) => {
    expect(scheduleFromForm(f)).toEqual(schedule);
    expect(formFromSchedule(schedule)).toEqual(f);
  });

  it("month days without hours of their own take the daily time", () => {
    expect(scheduleFromForm(form({ preset: "custom", monthDays: [1, 15] }))).toEqual({ MonthDays: [1, 15], Hours: ["22:00"] });
    expect(scheduleFromForm(form({ preset: "custom", hora: "06:00", monthDays: [3] }))).toEqual({
      MonthDays: [3],
      Hours: ["06:00"],
    });
  });

  it("a selected day whose times were all removed is not sent", () => {
    expect(scheduleFromForm(form({ preset: "custom", porDia: { 1: [], 3: ["09:00"] } }))).toEqual({
      Slots: [{ Weekday: 3, Hours: ["09:00"] }],
    });
  });

  // The service writes every member, empty lists as null.
  const stored = (over: Partial<Schedule>): Schedule => ({
    Every: 0,
    At: "",
    Hours: null,
    Weekdays: null,
    MonthDays: null,
    Slots: null,
    WindowStart: "",
    WindowEnd: "",
    RequireAC: false,
    JitterMax: 0,
    ...over,
  });

  it.each<[string, Schedule | null, ScheduleForm]>([
    ["no schedule", null, defaultScheduleForm],
    ["an hourly interval", stored({ Every: HOUR_NS }), defaultScheduleForm],
    ["only hours", stored({ Hours: ["08:00"] }), defaultScheduleForm],
    ["only weekdays", stored({ Weekdays: [1, 2] }), defaultScheduleForm],
    ["nothing set", stored({}), defaultScheduleForm],
    ["a daily time with weekdays and a window", stored({ At: "07:30", Weekdays: [1, 3], WindowStart: "06:00" }), form({ hora: "07:30" })],
    ["a daily time beside an interval", stored({ At: "05:00", Every: EVERY_12H }), form({ hora: "05:00" })],
    ["twelve hours with weekdays", stored({ Every: EVERY_12H, Weekdays: [1] }), form({ preset: "12h" })],
    ["a week", stored({ Every: EVERY_168H }), form({ preset: "168h" })],
    ["month days without hours", stored({ MonthDays: [1] }), form({ preset: "custom", monthDays: [1] })],
    [
      "two slots of one weekday and one of no weekday",
      stored({
        Slots: [
          { Weekday: 2, Hours: ["09:00"] },
          { Weekday: 7, Hours: ["10:00"] },
          { Weekday: 2, Hours: ["18:00"] },
          { Weekday: 4, Hours: null },
        ],
      }),
      form({ preset: "custom", porDia: { 2: ["09:00", "18:00"], 4: [] } }),
    ],
  ])("stored %s", (_name, schedule, expected) => {
    expect(formFromSchedule(schedule)).toEqual(expected);
  });

  it("a stored schedule the form cannot hold is replaced whole on saving", () => {
    expect(scheduleFromForm(formFromSchedule(stored({ Every: HOUR_NS })))).toEqual({ At: "22:00" });
    expect(scheduleFromForm(formFromSchedule(stored({ At: "07:30", Weekdays: [1, 3], RequireAC: true })))).toEqual({
      At: "07:30",
    });
  });

  it("the form read from a schedule is a copy: editing it leaves the default alone", () => {
    const f = formFromSchedule(null);
    f.porDia[1] = ["09:00"];
    f.monthDays.push(3);
    expect(defaultScheduleForm).toEqual({ preset: "24h", hora: "22:00", porDia: {}, monthDays: [], monthHours: [] });
  });
});

describe("completeness", () => {
  it.each<[string, ScheduleForm, boolean]>([
    ["a daily time", form({}), true],
    ["an emptied daily time", form({ hora: "" }), false],
    ["twice a day", form({ preset: "12h", hora: "" }), true],
    ["every week", form({ preset: "168h", hora: "" }), true],
    ["month days with the daily time", form({ preset: "custom", monthDays: [1] }), true],
    ["month days with hours, no daily time", form({ preset: "custom", hora: "", monthDays: [1], monthHours: ["09:00"] }), true],
    ["month days without any time", form({ preset: "custom", hora: "", monthDays: [1] }), false],
    ["no day at all", form({ preset: "custom" }), false],
    ["a selected day without times", form({ preset: "custom", porDia: { 1: [] } }), false],
    ["one selected day with times", form({ preset: "custom", porDia: { 1: [], 6: ["09:00"] } }), true],
  ])("%s: %s", (_name, f, complete) => {
    expect(isScheduleComplete(f)).toBe(complete);
  });
});

describe("month days typed as text", () => {
  it.each<[string, number[]]>([
    ["1, 15", [1, 15]],
    ["15, 1, 15, 40", [15, 1]],
    ["  3 ,,, 7\t9 ", [3, 7, 9]],
    ["0 31 32 -4 x5 5x 007", [31, 5, 7]],
    ["", []],
    ["nada", []],
  ])("%j gives %j", (text, days) => {
    expect(parseMonthDays(text)).toEqual(days);
  });
});

describe("week buttons and hours", () => {
  it("a new day copies the times of the selected day with the highest number, Sunday lowest", () => {
    let f = form({ preset: "custom", monthDays: [4] });
    f = toggleWeekday(f, 1);
    expect(f.porDia).toEqual({ 1: ["09:00"] });
    expect(f.monthDays).toEqual([]);
    f = { ...f, porDia: { 1: ["07:00", "19:00"] } };
    f = toggleWeekday(f, 0);
    expect(f.porDia[0]).toEqual(["07:00", "19:00"]);
    f = { ...f, porDia: { ...f.porDia, 0: ["11:00"] } };
    f = toggleWeekday(f, 2);
    expect(f.porDia[2]).toEqual(["07:00", "19:00"]);
    f = { ...f, porDia: { ...f.porDia, 6: ["23:00"] } };
    f = toggleWeekday(f, 4);
    expect(f.porDia[4]).toEqual(["23:00"]);
  });

  it("a selected day is removed and its times with it; copies are not shared", () => {
    let f = toggleWeekday(form({ preset: "custom" }), 3);
    f = toggleWeekday(f, 5);
    f.porDia[5].push("12:00");
    expect(f.porDia[3]).toEqual(["09:00"]);
    f = toggleWeekday(f, 3);
    expect(f.porDia).toEqual({ 5: ["09:00", "12:00"] });
  });

  it("hours are kept once and in time order", () => {
    expect(addHour(["09:00", "18:00"], "07:15")).toEqual(["07:15", "09:00", "18:00"]);
    expect(addHour(["09:00"], "09:00")).toEqual(["09:00"]);
    expect(addHour(["09:00"], "")).toEqual(["09:00"]);
  });
});

describe("sentences", () => {
  it.each<[string[], string]>([
    [[], ""],
    [["lunes"], "lunes"],
    [["lunes", "martes"], "lunes y martes"],
    [["lunes", "martes", "viernes"], "lunes, martes y viernes"],
  ])("joinList %j", (items, text) => {
    expect(joinList(items)).toBe(text);
  });

  it.each<[string, ScheduleSummary, string]>([
    ["every day", { at: "22:00", every: "24h" }, "cada día a las 22:00"],
    ["twice a day", { every: "12h" }, "dos veces al día"],
    ["every week", { every: "168h" }, "cada semana"],
    ["nothing known", {}, "cada día"],
    ["two daily hours", { hours: ["08:00", "20:00"] }, "cada día a las 08:00 y 20:00"],
    ["month days", { monthDays: [1, 15], hours: ["22:00"] }, "el día 1 y 15 de cada mes a las 22:00"],
    ["month days at two times", { monthDays: [15, 1, 28], hours: ["06:00", "18:00"] }, "el día 15, 1 y 28 de cada mes a las 06:00 y 18:00"],
    ["month days without time", { monthDays: [3] }, "el día 3 de cada mes"],
    [
      "a week, Monday first and times sorted",
      {
        slots: [
          { weekday: 5, hours: ["18:00", "09:00"] },
          { weekday: 1, hours: ["09:00"] },
        ],
      },
      "cada lunes a las 09:00 y viernes a las 09:00 y 18:00",
    ],
    [
      "Sunday last, days without hours dropped",
      {
        slots: [
          { weekday: 0, hours: ["10:00"] },
          { weekday: 3, hours: [] },
          { weekday: 6, hours: ["11:00"] },
        ],
      },
      "cada sábado a las 11:00 y domingo a las 10:00",
    ],
  ])("%s", (_name, summary, sentence) => {
    expect(describeSchedule(summary)).toBe(sentence);
  });

  it.each<[ScheduleForm, string]>([
    [form({}), "cada día a las 22:00"],
    [form({ preset: "12h" }), "dos veces al día"],
    [form({ preset: "custom", monthDays: [1, 15] }), "el día 1 y 15 de cada mes a las 22:00"],
    [form({ preset: "custom", porDia: { 5: ["18:00"], 1: ["09:00"], 2: [] } }), "cada lunes a las 09:00 y viernes a las 18:00"],
  ])("the form's summary reads %#", (f, sentence) => {
    expect(describeSchedule(scheduleSummary(f))).toBe(sentence);
  });
});
