// Spanish number, size and date texts, built by hand: the page must read the
// same whatever locale data the webview happens to carry.

const SIZE_UNITS = ["kB", "MB", "GB", "TB"] as const;

/** Decimal with a comma, one decimal place, ",0" dropped: 1.5 -> "1,5", 2 -> "2". */
function oneDecimal(value: number): string {
  const tenths = Math.round(value * 10);
  const whole = Math.trunc(tenths / 10);
  const decimal = Math.abs(tenths % 10);
  return decimal === 0 ? String(whole) : `${whole},${decimal}`;
}

/**
 * Byte count as a file manager shows it: decimal units (1 kB = 1000 bytes, so
 * 300,000,000 bytes are "300 MB"), one decimal below 100 and none from 100 on,
 * Spanish comma: "512 B", "1,5 kB", "300 MB".
 */
export function formatSize(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  let value = bytes / 1000;
  let unit = 0;
  // A value that would round up to 1000 is shown in the next unit ("1 MB", not "1000 kB").
  while (Math.round(value) >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  const number = value >= 100 ? String(Math.round(value)) : oneDecimal(value);
  return `${number} ${SIZE_UNITS[unit]}`;
}

/** Whole count in Spanish style: a period groups thousands from five digits on (1234, 12.345). */
export function formatCount(n: number): string {
  const rounded = Math.round(n);
  const digits = String(Math.abs(rounded));
  const sign = rounded < 0 ? "-" : "";
  if (digits.length < 5) return sign + digits;
  const groups: string[] = [];
  for (let end = digits.length; end > 0; end -= 3) {
    groups.unshift(digits.slice(Math.max(0, end - 3), end));
  }
  return sign + groups.join(".");
}

/** A count with its noun, singular for one: "1 día", "3 días", "12.345 elementos". */
export function plural(n: number, one: string, many: string): string {
  return `${formatCount(n)} ${Math.round(n) === 1 ? one : many}`;
}

const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|([+-])(\d{2}):(\d{2}))$/;

/**
 * Milliseconds since the epoch of an RFC 3339 text, or NaN. Parsed by hand so
 * that years below 100 (the service's unset time is year 1) and fractions of
 * up to nine digits read the same in every engine.
 */
export function parseRfc3339(text: string): number {
  const m = RFC3339.exec(text);
  if (!m) return NaN;
  const d = new Date(0);
  d.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  d.setUTCHours(Number(m[4]), Number(m[5]), Number(m[6]), 0);
  let ms = d.getTime();
  if (m[7]) ms += Math.floor(Number(`0${m[7]}`) * 1000);
  if (m[9]) {
    const offsetMin = Number(m[10]) * 60 + Number(m[11]);
    ms -= (m[9] === "+" ? 1 : -1) * offsetMin * 60_000;
  }
  return ms;
}

export type TimeValue = string | Date | number;

function toMillis(t: TimeValue): number {
  if (typeof t === "string") return parseRfc3339(t);
  if (t instanceof Date) return t.getTime();
  return t;
}

/** "hace un momento", "hace 5 min", "hace 3 h", "ayer", "hace 4 días". */
export function formatRelativeTime(time: TimeValue, reference: TimeValue = Date.now()): string {
  const from = toMillis(time);
  const to = toMillis(reference);
  if (Number.isNaN(from) || Number.isNaN(to)) return "—";
  const seconds = Math.max(0, Math.floor((to - from) / 1000));
  if (seconds < 60) return "hace un momento";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `hace ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `hace ${hours} h`;
  const days = Math.floor(hours / 24);
  return days === 1 ? "ayer" : `hace ${days} días`;
}

const MONTHS = [
  "enero", "febrero", "marzo", "abril", "mayo", "junio",
  "julio", "agosto", "septiembre", "octubre", "noviembre", "diciembre",
] as const;

const SHORT_MONTHS = ["ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sept", "oct", "nov", "dic"] as const;

const twoDigits = (n: number) => String(n).padStart(2, "0");

/** Day, short month, year and 24-hour time: "14 dic 2026, 09:05". */
function dateTimeText(year: number, month: number, day: number, hours: number, minutes: number): string {
  return `${day} ${SHORT_MONTHS[month - 1]} ${year}, ${twoDigits(hours)}:${twoDigits(minutes)}`;
}

/** A time in this computer's local time: "14 dic 2026, 09:05"; "—" when it cannot be read. */
export function formatDateTime(time: TimeValue): string {
  const ms = toMillis(time);
  if (Number.isNaN(ms)) return "—";
  const d = new Date(ms);
  return dateTimeText(d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes());
}

const LOCAL_MINUTE = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/;

/**
 * A local time as the service writes a browsed entry's ("2026-12-13 18:40"),
 * in the page's style ("13 dic 2026, 18:40"); any other text is shown as it came.
 */
export function formatLocalMinute(text: string): string {
  const m = LOCAL_MINUTE.exec(text);
  if (!m) return text;
  const [year, month, day, hours, minutes] = m.slice(1).map(Number);
  if (month < 1 || month > 12) return text;
  return dateTimeText(year, month, day, hours, minutes);
}

/** Local date in Spanish long form: "14 de diciembre de 2026". */
export function formatLongDate(date: Date): string {
  return `${date.getDate()} de ${MONTHS[date.getMonth()]} de ${date.getFullYear()}`;
}

/** Share in whole percent of done over total, rounded, at most 100. */
export function percentOf(done: number, total: number): number {
  return Math.min(100, Math.round((done * 100) / total));
}

const UNKNOWN_ERROR = "error desconocido del servicio";

/** The text to show for any failure value. */
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  if (failure === null || failure === undefined) return UNKNOWN_ERROR;
  if (typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
    try {
      const json = JSON.stringify(failure);
      return json === undefined ? UNKNOWN_ERROR : json;
    } catch {
      return UNKNOWN_ERROR;
    }
  }
  return String(failure);
}
