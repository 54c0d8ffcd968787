import { useId, useState } from "preact/hooks";
import { TimeField } from "../../components/TimeField";
import { stepHeading } from "../ui";
import {
  addHour,
  parseMonthDays,
  PRESETS,
  toggleWeekday,
  WEEK_ORDER,
  WEEKDAY_LETTERS,
  WEEKDAY_NAMES,
  type ScheduleForm,
} from "./rules";

const selectedStyle = { borderColor: "var(--ds-brand)", background: "var(--ds-brand-soft)" };

export interface HoursEditorProps {
  nombre: string;
  horas: string[];
  onChange: (horas: string[]) => void;
}

/** One row of times: a chip per time, and a field to add one more. */
export function HoursEditor({ nombre, horas, onChange }: HoursEditorProps) {
  const [hora, setHora] = useState("09:00");
  return (
    <div role="group" aria-label={nombre} style={{ display: "flex", alignItems: "center", gap: 8, flexWrap: "wrap", marginTop: 8 }}>
      <span style={{ width: 90, fontWeight: 600 }}>{nombre}</span>
      {horas.map((h) => (
        <span key={h} class="chip brand mono" style={{ display: "inline-flex", alignItems: "center", gap: 4 }}>
          {h}
          <button
            type="button"
            class="ghost"
            aria-label={`quitar ${h} de ${nombre}`}
            style={{ padding: "0 4px", fontSize: 11, color: "inherit" }}
            onClick={() => onChange(horas.filter((x) => x !== h))}
          >
            ×
          </button>
        </span>
      ))}
      <TimeField label={`nueva hora de ${nombre}`} value={hora} width={104} onChange={setHora} />
      <button type="button" class="ghost" onClick={() => onChange(addHour(horas, hora))}>
        + hora
      </button>
    </div>
  );
}

export interface ScheduleStepProps {
  c: ScheduleForm;
  set: (form: ScheduleForm) => void;
}

/** Step "Cuándo": a preset, or times per weekday or on days of the month. */
export function ScheduleStep({ c, set }: ScheduleStepProps) {
  const [monthMode, setMonthMode] = useState(c.monthDays.length > 0);
  const [monthText, setMonthText] = useState(c.monthDays.join(", "));
  const horaId = useId();
  const selectedDays = WEEK_ORDER.filter((d) => d in c.porDia);

  return (
    <div>
      <h2 style={stepHeading}>¿Cada cuánto?</h2>
      <div style={{ display: "grid", gridTemplateColumns: "repeat(4, 1fr)", gap: 8, margin: "12px 0 18px" }}>
        {PRESETS.map((p) => (
          <button
            key={p.id}
            type="button"
            aria-pressed={c.preset === p.id}
            style={{ textAlign: "left", padding: "10px 12px", ...(c.preset === p.id ? selectedStyle : {}) }}
            onClick={() => set({ ...c, preset: p.id })}
          >
            <div style={{ fontSize: 13, fontWeight: 600 }}>{p.label}</div>
            <div style={{ fontSize: 11, color: "var(--ds-text-2)", fontWeight: 400 }}>{p.hint}</div>
          </button>
        ))}
      </div>

      {c.preset === "24h" ? (
        <div style={{ width: 160 }}>
          <label for={horaId}>A qué hora</label>
          <TimeField id={horaId} value={c.hora} onChange={(hora) => set({ ...c, hora })} />
        </div>
      ) : null}

      {c.preset === "custom" ? (
        <div>
          <div style={{ display: "flex", alignItems: "center", gap: 8, marginBottom: 12 }}>
            <span style={{ fontSize: 12, fontWeight: 500, color: "var(--ds-text-2)" }}>Qué días</span>
            <button
              type="button"
              aria-pressed={!monthMode}
              style={!monthMode ? selectedStyle : undefined}
              onClick={() => {
                setMonthMode(false);
                set({ ...c, monthDays: [] });
              }}
            >
              de la semana
            </button>
            <button
              type="button"
              aria-pressed={monthMode}
              style={monthMode ? selectedStyle : undefined}
              onClick={() => {
                if (!monthMode) setMonthText(c.monthDays.join(", "));
                setMonthMode(true);
              }}
            >
              del mes
            </button>
          </div>

          {monthMode ? (
            <div>
              <input
                aria-label="Días del mes"
                placeholder="Días del mes, p. ej. 1, 15"
                value={monthText}
                style={{ maxWidth: 320 }}
                onInput={(e) => {
                  const text = e.currentTarget.value;
                  setMonthText(text);
                  set({ ...c, monthDays: parseMonthDays(text), porDia: {} });
                }}
              />
              <p style={{ fontSize: 12, color: "var(--ds-text-3)", marginTop: 6 }}>
                Un mes sin ese día (el 31 en febrero) salta al siguiente que lo tenga.
              </p>
              <HoursEditor nombre="A qué horas" horas={c.monthHours} onChange={(monthHours) => set({ ...c, monthHours })} />
            </div>
          ) : (
            <div>
              <div style={{ display: "flex", gap: 8 }}>
                {WEEK_ORDER.map((day) => {
                  const pressed = day in c.porDia;
                  return (
                    <button
                      key={day}
                      type="button"
                      aria-pressed={pressed}
                      title={WEEKDAY_NAMES[day]}
                      style={{
                        width: 40,
                        height: 40,
                        padding: 0,
                        borderRadius: "50%",
                        fontWeight: 600,
                        ...(pressed ? { ...selectedStyle, color: "var(--ds-brand)" } : {}),
                      }}
                      onClick={() => set(toggleWeekday(c, day))}
                    >
                      {WEEKDAY_LETTERS[day]}
                    </button>
                  );
                })}
              </div>
              <div style={{ marginTop: 8 }}>
                {selectedDays.length === 0 ? (
                  <p style={{ fontSize: 12, color: "var(--ds-text-3)", marginTop: 8 }}>Elige al menos un día.</p>
                ) : (
                  selectedDays.map((day) => (
                    <HoursEditor
                      key={day}
                      nombre={WEEKDAY_NAMES[day]}
                      horas={c.porDia[day]}
                      onChange={(horas) => set({ ...c, porDia: { ...c.porDia, [day]: horas } })}
                    />
                  ))
                )}
              </div>
            </div>
          )}
        </div>
      ) : null}
    </div>
  );
}
