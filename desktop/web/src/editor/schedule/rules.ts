// The schedule as the page offers it: four presets, one of them with times per
// weekday or on days of the month. The service's schedule can say more; the
// page maps its own form to and from it and describes it in a sentence.

import type { DaySlot, Schedule } from "../records";

export type Preset = "24h" | "12h" | "168h" | "custom";

export interface ScheduleForm {
  preset: Preset;
  /** The daily time of "24h"; also a month schedule's time when it has none of its own. */
  hora: string;
  /** Weekday (0 = Sunday ... 6 = Saturday) -> times, for a custom week. */
  porDia: Record<number, string[]>;
  monthDays: number[];
  monthHours: string[];
}

export const defaultScheduleForm: ScheduleForm = {
  preset: "24h",
  hora: "22:00",
  porDia: {},
  monthDays: [],
  monthHours: [],
};

/** One hour in the service's duration unit (nanoseconds). */
export const HOUR_NS = 3_600_000_000_000;
export const EVERY_12H = 12 * HOUR_NS;
export const EVERY_168H = 168 * HOUR_NS;

export const PRESETS: readonly { id: Preset; label: string; hint: string }[] = [
  { id: "24h", label: "Cada día", hint: "lo recomendado" },
  { id: "12h", label: "Dos veces al día", hint: "para trabajo intenso" },
  { id: "168h", label: "Cada semana", hint: "datos que cambian poco" },
  { id: "custom", label: "Personalizar", hint: "cada día sus horas" },
];

/** Indexed by weekday number, 0 = Sunday. */
export const WEEKDAY_LETTERS = ["D", "L", "M", "X", "J", "V", "S"] as const;
export const WEEKDAY_NAMES = ["Domingo", "Lunes", "Martes", "Miércoles", "Jueves", "Viernes", "Sábado"] as const;
const WEEKDAY_WORDS = ["domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"] as const;

/** Weekday numbers in the order the page lists them: Monday first, Sunday last. */
export const WEEK_ORDER = [1, 2, 3, 4, 5, 6, 0] as const;

/** Position of a weekday in the page's order (Sunday last). */
const weekPosition = (weekday: number) => (weekday + 6) % 7;

export function scheduleFromForm(form: ScheduleForm): Schedule {
  switch (form.preset) {
    case "custom":
      if (form.monthDays.length > 0) {
        return { MonthDays: [...form.monthDays], Hours: form.monthHours.length > 0 ? [...form.monthHours] : [form.hora] };
      }
      return { Slots: slotsOf(form.porDia) };
    case "12h":
      return { Every: EVERY_12H };
    case "168h":
      return { Every: EVERY_168H };
    default:
      return { At: form.hora };
  }
}

function slotsOf(porDia: Record<number, string[]>): DaySlot[] {
  return Object.keys(porDia)
    .map(Number)
    .sort((a, b) => a - b)
    .filter((day) => porDia[day].length > 0)
    .map((day) => ({ Weekday: day, Hours: [...porDia[day]] }));
}

/** The form for a stored schedule; what the form cannot hold falls back to the default. */
export function formFromSchedule(schedule: Schedule | null | undefined): ScheduleForm {
  const form = { ...defaultScheduleForm, porDia: {}, monthDays: [], monthHours: [] };
  if (!schedule) return form;
  if (schedule.At) return { ...form, preset: "24h", hora: schedule.At };
  if (schedule.Every === EVERY_12H) return { ...form, preset: "12h" };
  if (schedule.Every === EVERY_168H) return { ...form, preset: "168h" };
  if (schedule.MonthDays && schedule.MonthDays.length > 0) {
    return { ...form, preset: "custom", monthDays: [...schedule.MonthDays], monthHours: [...(schedule.Hours ?? [])] };
  }
  if (schedule.Slots && schedule.Slots.length > 0) {
    const porDia: Record<number, string[]> = {};
    for (const slot of schedule.Slots) {
      // The service ignores a slot of any other number; so does the form.
      if (!Number.isInteger(slot.Weekday) || slot.Weekday < 0 || slot.Weekday > 6) continue;
      porDia[slot.Weekday] = [...(porDia[slot.Weekday] ?? []), ...(slot.Hours ?? [])];
    }
    return { ...form, preset: "custom", porDia };
  }
  return form;
}

/** Whether the step may be left: the form says when to copy. */
export function isScheduleComplete(form: ScheduleForm): boolean {
  switch (form.preset) {
    case "24h":
      return form.hora !== "";
    case "12h":
    case "168h":
      return true;
    default:
      if (form.monthDays.length > 0) return form.monthHours.length > 0 || form.hora !== "";
      return Object.values(form.porDia).some((hours) => hours.length > 0);
  }
}

/**
 * Days of the month typed as free text: pieces split at commas and blanks,
 * each read from its leading digits; nothing outside 1-31, no repeats.
 */
export function parseMonthDays(text: string): number[] {
  const days: number[] = [];
  for (const piece of text.split(/[\s,]+/)) {
    const digits = /^\d+/.exec(piece);
    if (!digits) continue;
    const day = Number(digits[0]);
    if (day >= 1 && day <= 31 && !days.includes(day)) days.push(day);
  }
  return days;
}

/**
 * A click on a weekday button: a selected day is removed; another day is added
 * with the times of the selected day with the highest weekday number (Sunday
 * counts lowest), or 09:00 when none is selected. Either way the month days go.
 */
export function toggleWeekday(form: ScheduleForm, weekday: number): ScheduleForm {
  const porDia = { ...form.porDia };
  if (weekday in porDia) {
    delete porDia[weekday];
  } else {
    const selected = Object.keys(porDia).map(Number);
    porDia[weekday] = selected.length > 0 ? [...porDia[Math.max(...selected)]] : ["09:00"];
  }
  return { ...form, porDia, monthDays: [] };
}

/** A time added to a sorted list: kept once, in time order (HH:MM texts sort so). */
export function addHour(hours: string[], hour: string): string[] {
  if (hour === "" || hours.includes(hour)) return hours;
  return [...hours, hour].sort();
}

/** "a", "a y b", "a, b y c". */
export function joinList(items: readonly string[]): string {
  if (items.length <= 1) return items[0] ?? "";
  return `${items.slice(0, -1).join(", ")} y ${items[items.length - 1]}`;
}

/** The schedule part of the editor's summary record. */
export interface ScheduleSummary {
  at?: string;
  every?: string;
  monthDays?: number[];
  hours?: string[];
  slots?: { weekday: number; hours: string[] }[];
}

export function scheduleSummary(form: ScheduleForm): ScheduleSummary {
  if (form.preset !== "custom") {
    return form.preset === "24h" ? { at: form.hora, every: form.preset } : { every: form.preset };
  }
  if (form.monthDays.length > 0) {
    return { monthDays: form.monthDays, hours: form.monthHours.length > 0 ? form.monthHours : [form.hora] };
  }
  const slots = Object.keys(form.porDia)
    .map(Number)
    .filter((day) => form.porDia[day].length > 0)
    .map((weekday) => ({ weekday, hours: form.porDia[weekday] }));
  return { slots };
}

/** The schedule in words, for the summary sentence: "cada día a las 22:00". */
export function describeSchedule(s: ScheduleSummary): string {
  const slots = (s.slots ?? []).filter((slot) => slot.hours.length > 0);
  if (slots.length > 0) {
    const days = [...slots]
      .sort((a, b) => weekPosition(a.weekday) - weekPosition(b.weekday))
      .map((slot) => `${WEEKDAY_WORDS[slot.weekday]} a las ${joinList([...slot.hours].sort())}`);
    return `cada ${joinList(days)}`;
  }
  const times = s.hours && s.hours.length > 0 ? s.hours : s.at ? [s.at] : [];
  const timesPart = times.length > 0 ? `a las ${joinList(times)}` : "";
  if (s.monthDays && s.monthDays.length > 0) {
    return `el día ${joinList(s.monthDays.map(String))} de cada mes ${timesPart}`.trim();
  }
  if (times.length >= 2) return `cada día ${timesPart}`;
  if (times.length === 1) return `cada día a las ${times[0]}`;
  if (s.every === "168h") return "cada semana";
  if (s.every === "12h") return "dos veces al día";
  return "cada día";
}
