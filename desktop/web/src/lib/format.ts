// Spanish number, size and date texts, built by hand: the page must read the
// same whatever locale data the webview happens to carry.

const SIZE_UNITS = ["KB", "MB", "GB", "TB"] as const;

/** Decimal with a comma, one decimal place, ",0" dropped: 1.5 -> "1,5", 2 -> "2". */
function oneDecimal(value: number): string {
  const tenths = Math.round(value * 10);
  const whole = Math.trunc(tenths / 10);
  const decimal = Math.abs(tenths % 10);
  return decimal === 0 ? String(whole) : `${whole},${decimal}`;
}

/** Byte count as "512 B", "1,5 KB", "100 GB" (binary units, Spanish comma). */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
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
