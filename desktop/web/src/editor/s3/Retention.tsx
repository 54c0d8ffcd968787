// A bucket's Object Lock retention: its status chip, the days and mode
// controls with their explanations, and the panel that reads and changes the
// retention of one bucket through the service.

import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { FailureText } from "../../components/FailureText";
import { LockSign } from "../../components/icons";
import { errorText, plural } from "../../lib/format";
import { service } from "../../service/client";
import type { LockStatus } from "../records";
import { errorLine, Field } from "../ui";
import { daysOf, modeOf, type S3Creds } from "./rules";

export type Mode = "governance" | "compliance";

/** What a bucket's retention is set to: the days field's text, the mode and the compliance confirmation. */
export interface RetentionChoice {
  days: string;
  mode: Mode;
  confirmed: boolean;
}

export const START_RETENTION: RetentionChoice = { days: "14", mode: "governance", confirmed: false };

const COMPLIANCE_CONFIRMATION =
  "Entiendo que NADIE (ni yo) podrá borrar nada hasta que venza cada retención, y que eso se factura aunque me arrepienta.";

/** Whether the choice may be sent: at least one day, and compliance only once confirmed. */
export function retentionReady(c: RetentionChoice): boolean {
  return daysOf(c.days) >= 1 && (c.mode === "governance" || c.confirmed);
}

/** The request members of a choice. */
export function retentionBody(c: RetentionChoice) {
  return { days: daysOf(c.days), mode: c.mode, confirmCompliance: c.confirmed };
}

export function LockChip({ lock }: { lock: LockStatus | "reading" | null }) {
  if (lock === null || lock === "reading") {
    return <span style={{ fontSize: 12, color: "var(--ds-text-3)" }}>comprobando…</span>;
  }
  if (lock.supported && lock.days) {
    return (
      <span class="chip ok">
        <LockSign /> {`${lock.mode ?? ""} · ${plural(lock.days, "día", "días")}`}
      </span>
    );
  }
  if (lock.supported) return <span class="chip warn">lock sin retención</span>;
  return <span class="chip bad">sin Object Lock</span>;
}

export interface RetentionControlsProps {
  choice: RetentionChoice;
  onChange: (c: RetentionChoice) => void;
  /** The mode the bucket has now, as the storage reports it, when it has one. */
  current?: string;
}

/** Days, mode, what the mode means, and the confirmation that compliance needs. */
export function RetentionControls({ choice, onChange, current, children }: RetentionControlsProps & { children?: ComponentChildren }) {
  const modeId = useId();
  // Object Lock stamps each object with its retention when it is written: a
  // change reaches only what is written afterwards.
  const leavingCompliance = current !== undefined && modeOf(current) === "compliance" && choice.mode === "governance";
  return (
    <div>
      <div style={{ display: "grid", gridTemplateColumns: "140px 1fr auto", gap: "0 10px", alignItems: "end" }}>
        <Field
          label="Días de retención"
          type="number"
          min={1}
          value={choice.days}
          onInput={(days) => onChange({ ...choice, days })}
        />
        <div>
          <label for={modeId}>Modo</label>
          <select
            id={modeId}
            value={choice.mode}
            onChange={(e) => onChange({ ...choice, mode: e.currentTarget.value as Mode, confirmed: false })}
          >
            <option value="governance">GOVERNANCE</option>
            <option value="compliance">COMPLIANCE (irreversible)</option>
          </select>
        </div>
        {children}
      </div>
      <p style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 10 }}>
        {choice.mode === "governance" ? (
          <>
            <b>GOVERNANCE</b> — durante la retención nadie puede borrar ni modificar las copias: ni un atacante con tus
            claves del equipo, ni un ransomware. Solo el administrador del bucket, con un permiso especial que Velatra
            nunca tiene, podría levantarla en una emergencia. Es el equilibrio recomendado: blindaje con salida de
            emergencia.
          </>
        ) : (
          <>
            <b>COMPLIANCE</b> — nadie puede borrar hasta que venza la retención: ni tú, ni el administrador, ni el
            soporte de Wasabi/AWS. No hay excepciones ni marcha atrás, y el almacenamiento se factura hasta el
            vencimiento aunque te arrepientas. Para requisitos legales o el máximo blindaje absoluto.
          </>
        )}
      </p>
      {leavingCompliance ? (
        <p role="note" style={{ fontSize: 12, color: "var(--ds-warn)", marginTop: 8 }}>
          El cambio a GOVERNANCE vale solo para lo que se guarde a partir de ahora: lo ya escrito en este bucket conserva
          su bloqueo COMPLIANCE hasta que venza, y nadie puede levantarlo antes.
        </p>
      ) : null}
      {choice.mode === "compliance" ? (
        <label style={{ display: "flex", gap: 8, alignItems: "flex-start", marginTop: 10, color: "var(--ds-bad)", fontSize: 12 }}>
          <input
            type="checkbox"
            checked={choice.confirmed}
            onChange={(e) => onChange({ ...choice, confirmed: e.currentTarget.checked })}
          />
          <span>{COMPLIANCE_CONFIRMATION}</span>
        </label>
      ) : null}
    </div>
  );
}

const panelStyle = {
  marginTop: 16,
  padding: 14,
  borderRadius: "var(--ds-radius-m)",
  border: "1px solid var(--ds-border)",
  background: "var(--ds-surface-2)",
};

/**
 * The retention of one bucket: read at once, shown, and changed with
 * "Aplicar retención". Give it a `key` per bucket: its state belongs to one.
 */
export function RetentionPanel({ creds, bucket }: { creds: S3Creds; bucket: string }) {
  const [lock, setLock] = useState<LockStatus | "reading">("reading");
  const [choice, setChoice] = useState<RetentionChoice>(START_RETENTION);
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState("");
  const mounted = useRef(true);

  const read = async () => {
    setLock("reading");
    let status: LockStatus;
    try {
      status = await service.post<LockStatus>("/v1/destinations/lock-status", { ...creds, bucket });
    } catch (e) {
      status = { supported: false, detail: errorText(e) };
    }
    if (!mounted.current) return;
    setLock(status);
    setChoice((c) => ({
      days: status.days ? String(status.days) : c.days,
      mode: status.mode ? modeOf(status.mode) : c.mode,
      confirmed: false,
    }));
  };

  useEffect(() => {
    mounted.current = true;
    void read();
    return () => {
      mounted.current = false;
    };
  }, []);

  const apply = async () => {
    setApplying(true);
    setError("");
    try {
      await service.post("/v1/destinations/set-retention", { ...creds, bucket, ...retentionBody(choice) });
      await read();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setApplying(false);
    }
  };

  const status = lock === "reading" ? null : lock;
  return (
    <section aria-label="Inmutabilidad" style={panelStyle}>
      <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
        <h3 style={{ fontSize: 13, fontWeight: 600 }}>Inmutabilidad</h3>
        <LockChip lock={lock} />
      </div>
      {status && !status.supported ? (
        <p style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 8 }}>
          {`${status.detail}. Si quieres inmutabilidad, crea un bucket nuevo con «Crear `}
          <LockSign />
          {"»."}
        </p>
      ) : null}
      {status?.supported ? (
        <div style={{ marginTop: 12 }}>
          <RetentionControls choice={choice} onChange={setChoice} current={status.mode}>
            <button type="button" disabled={!retentionReady(choice) || applying} onClick={() => void apply()}>
              {applying ? "Aplicando…" : "Aplicar retención"}
            </button>
          </RetentionControls>
        </div>
      ) : null}
      {error ? (
        <div style={errorLine}>
          <FailureText text={error} />
        </div>
      ) : null}
    </section>
  );
}

export interface NewBucketPanelProps {
  name: string;
  choice: RetentionChoice;
  onChange: (c: RetentionChoice) => void;
  creating: boolean;
  onCreate: () => void;
  onCancel: () => void;
}

/**
 * The retention a new bucket will be created with, shown before it is
 * created: Object Lock is switched on at creation and cannot be taken back.
 */
export function NewBucketPanel({ name, choice, onChange, creating, onCreate, onCancel }: NewBucketPanelProps) {
  const days = daysOf(choice.days);
  return (
    <section aria-label="Nuevo bucket" style={panelStyle}>
      <h3 style={{ fontSize: 13, fontWeight: 600 }}>
        {`Nuevo bucket «${name}» con Object Lock `}
        <LockSign />
      </h3>
      <p role="status" style={{ fontSize: 12, color: "var(--ds-text-2)", margin: "6px 0 12px" }}>
        {days >= 1
          ? `Cada copia que se guarde en él quedará bloqueada ${plural(days, "día", "días")} en modo ${choice.mode.toUpperCase()}.`
          : "Indica cuántos días queda bloqueada cada copia."}
      </p>
      <RetentionControls choice={choice} onChange={onChange} />
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 8, marginTop: 12 }}>
        <button type="button" class="ghost" onClick={onCancel}>
          Cancelar
        </button>
        <button type="button" class="primary" disabled={!retentionReady(choice) || creating || name.length < 3} onClick={onCreate}>
          {creating ? "Creando…" : `Crear «${name}»`}
        </button>
      </div>
    </section>
  );
}
