// Times of day as the page shows and sends them: always "HH:MM" on a 24-hour
// clock, whatever the desktop's language (a time input would follow it and
// show "09:00 AM" in an English environment).

/**
 * A typed time as "HH:MM", or null when it is not one. Takes "9", "9:5" is
 * not a time, "09:05", "9.05", "9h05", "0905" and "905".
 */
export function parseTime24(text: string): string | null {
  const m = /^(\d{1,2})(?:[:.h](\d{2}))?$/.exec(text.trim()) ?? /^(\d{1,2})(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const hours = Number(m[1]);
  const minutes = m[2] === undefined ? 0 : Number(m[2]);
  if (hours > 23 || minutes > 59) return null;
  return `${String(hours).padStart(2, "0")}:${String(minutes).padStart(2, "0")}`;
}
