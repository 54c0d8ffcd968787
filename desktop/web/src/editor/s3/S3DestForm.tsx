// The S3 destination form (Wasabi or any S3-compatible store): credentials,
// the account's buckets, a new bucket with Object Lock, and the chosen
// bucket's default retention, all through the service.

import { useRef, useState } from "preact/hooks";
import { errorText } from "../../lib/format";
import { service } from "../../service/client";
import { ProbeFooter, useProbeState } from "../destinations/probe";
import type { FormProps } from "../destinations/forms";
import type { LockStatus } from "../records";
import { errorLine, Field, Grid2, note, stepHeading } from "../ui";
import {
  credsOf,
  daysOf,
  modeOf,
  normalizeBucketName,
  s3Dest,
  WASABI_REGIONS,
  WASABI_START_REGION,
  type S3Fields,
} from "./rules";

type Mode = "governance" | "compliance";

const COMPLIANCE_CONFIRMATION =
  "Entiendo que NADIE (ni yo) podrá borrar nada hasta que venza cada retención, y que eso se factura aunque me arrepienta.";

function startFields(wasabi: boolean): S3Fields {
  const region = wasabi ? WASABI_REGIONS.find((r) => r.region === WASABI_START_REGION) : undefined;
  return {
    name: wasabi ? "Wasabi" : "",
    region: region?.region ?? "",
    endpoint: region?.endpoint ?? "",
    accessKeyId: "",
    secretAccessKey: "",
    bucket: "",
  };
}

export function S3DestForm(p: FormProps & { wasabi: boolean }) {
  const check = useProbeState();
  const [f, setF] = useState<S3Fields>(() => startFields(p.wasabi));
  const [buckets, setBuckets] = useState<string[] | null>(null);
  const [newName, setNewName] = useState("");
  const [listing, setListing] = useState(false);
  const [creating, setCreating] = useState(false);
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState("");
  const [lock, setLock] = useState<LockStatus | "reading" | null>(null);
  const [days, setDays] = useState("14");
  const [mode, setMode] = useState<Mode>("governance");
  const [confirmed, setConfirmed] = useState(false);
  // The bucket whose lock status is wanted; answers for any other are late and dropped.
  const wantedBucket = useRef("");

  const change = (c: Partial<S3Fields>) => {
    setF((old) => ({ ...old, ...c }));
    check.reset();
  };
  /** Another account or place: the listed buckets, and the one chosen among them, no longer apply. */
  const changeAccount = (c: Partial<S3Fields>) => {
    change({ ...c, bucket: "" });
    setBuckets(null);
    setLock(null);
    wantedBucket.current = "";
  };

  const readLock = async (fields: S3Fields, bucket: string) => {
    wantedBucket.current = bucket;
    setLock("reading");
    let status: LockStatus;
    try {
      status = await service.post<LockStatus>("/v1/destinations/lock-status", { ...credsOf(fields), bucket });
    } catch (e) {
      status = { supported: false, detail: errorText(e) };
    }
    if (wantedBucket.current !== bucket) return;
    setLock(status);
    if (status.days) setDays(String(status.days));
    if (status.mode) setMode(modeOf(status.mode));
  };

  const choose = (bucket: string) => {
    change({ bucket });
    setConfirmed(false);
    if (bucket === "") {
      wantedBucket.current = "";
      setLock(null);
    } else {
      void readLock(f, bucket);
    }
  };

  const list = async () => {
    setListing(true);
    setError("");
    try {
      const answer = await service.post<{ buckets: string[] | null }>("/v1/destinations/buckets", credsOf(f));
      setBuckets(answer?.buckets ?? []);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setListing(false);
    }
  };

  const retention = () => ({ days: daysOf(days) || 14, mode, confirmCompliance: confirmed });

  const create = async () => {
    const bucket = newName;
    setCreating(true);
    setError("");
    try {
      await service.post("/v1/destinations/create-bucket", { ...credsOf(f), bucket, ...retention() });
      setBuckets((list) => (list && !list.includes(bucket) ? [...list, bucket] : list));
      setNewName("");
      choose(bucket);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCreating(false);
    }
  };

  const apply = async () => {
    setApplying(true);
    setError("");
    try {
      await service.post("/v1/destinations/set-retention", {
        ...credsOf(f),
        bucket: f.bucket,
        days: daysOf(days),
        mode,
        confirmCompliance: confirmed,
      });
      await readLock(f, f.bucket);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setApplying(false);
    }
  };

  const credsMissing = f.endpoint === "" || f.accessKeyId === "" || f.secretAccessKey === "";
  const dest = s3Dest(f);

  return (
    <div>
      <h2 style={stepHeading}>{p.wasabi ? "Wasabi" : "S3 compatible"}</h2>
      <Grid2>
        <Field
          label="Nombre (cómo lo verás en Velatra)"
          value={f.name}
          placeholder={p.wasabi ? "Wasabi" : "MinIO del NAS"}
          onInput={(name) => change({ name })}
        />
        {p.wasabi ? (
          <div>
            <label for="s3-region">Región</label>
            <select
              id="s3-region"
              value={f.region}
              onChange={(e) => {
                const row = WASABI_REGIONS.find((r) => r.region === e.currentTarget.value);
                if (row) changeAccount({ region: row.region, endpoint: row.endpoint });
              }}
            >
              {WASABI_REGIONS.map((r) => (
                <option key={r.region} value={r.region}>
                  {r.label}
                </option>
              ))}
            </select>
          </div>
        ) : (
          <Field
            label="Endpoint"
            value={f.endpoint}
            placeholder="https://s3.eu-west-1.amazonaws.com"
            onInput={(endpoint) => changeAccount({ endpoint })}
          />
        )}
        <Field label="Access key" value={f.accessKeyId} onInput={(accessKeyId) => changeAccount({ accessKeyId })} />
        <Field
          label="Secret key"
          type="password"
          value={f.secretAccessKey}
          onInput={(secretAccessKey) => changeAccount({ secretAccessKey })}
        />
      </Grid2>

      {buckets === null ? (
        <button
          type="button"
          class="primary"
          style={{ marginTop: 14 }}
          disabled={credsMissing || listing}
          onClick={() => void list()}
        >
          {listing ? "Conectando…" : "Conectar y listar buckets"}
        </button>
      ) : (
        <div style={{ marginTop: 14 }}>
          <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr auto", gap: "0 10px", alignItems: "end" }}>
            <div>
              <label for="s3-bucket">{`Bucket (${buckets.length} encontrados)`}</label>
              <select id="s3-bucket" value={f.bucket} onChange={(e) => choose(e.currentTarget.value)}>
                <option value="">— elige uno —</option>
                {buckets.map((b) => (
                  <option key={b} value={b}>
                    {b}
                  </option>
                ))}
              </select>
            </div>
            <div>
              <label for="s3-new-bucket">o crea uno inmutable…</label>
              <input
                id="s3-new-bucket"
                value={newName}
                autoComplete="off"
                spellcheck={false}
                onInput={(e) => {
                  const normalized = normalizeBucketName(e.currentTarget.value);
                  // The field shows the adjusted name even when the state does not change.
                  e.currentTarget.value = normalized;
                  setNewName(normalized);
                }}
              />
            </div>
            <button type="button" disabled={newName.length < 3 || creating} onClick={() => void create()}>
              {creating ? "Creando…" : "Crear 🔒"}
            </button>
          </div>
          <p style={note}>minúsculas, números y guiones (regla de S3; lo escrito se ajusta solo)</p>
        </div>
      )}

      {f.bucket !== "" ? (
        <RetentionPanel
          lock={lock}
          days={days}
          setDays={setDays}
          mode={mode}
          setMode={(m) => {
            setMode(m);
            setConfirmed(false);
          }}
          confirmed={confirmed}
          setConfirmed={setConfirmed}
          applying={applying}
          onApply={() => void apply()}
        />
      ) : null}

      {error ? <p style={errorLine}>{error}</p> : null}

      <ProbeFooter
        onCancel={p.onCancel}
        probed={check.probed}
        probing={check.probing}
        listo={f.bucket !== ""}
        onProbe={() => void check.probe(dest)}
        onAdd={() => check.probed && p.onAdd({ ...dest, probed: check.probed })}
      />
    </div>
  );
}

interface RetentionPanelProps {
  lock: LockStatus | "reading" | null;
  days: string;
  setDays: (d: string) => void;
  mode: Mode;
  setMode: (m: Mode) => void;
  confirmed: boolean;
  setConfirmed: (c: boolean) => void;
  applying: boolean;
  onApply: () => void;
}

function LockChip({ lock }: { lock: LockStatus | "reading" | null }) {
  if (lock === null || lock === "reading") {
    return <span style={{ fontSize: 12, color: "var(--ds-text-3)" }}>comprobando…</span>;
  }
  if (lock.supported && lock.days) return <span class="chip ok">{`🔒 ${lock.mode ?? ""} · ${lock.days} días`}</span>;
  if (lock.supported) return <span class="chip warn">lock sin retención</span>;
  return <span class="chip bad">sin Object Lock</span>;
}

function RetentionPanel(p: RetentionPanelProps) {
  const status = p.lock !== null && p.lock !== "reading" ? p.lock : null;
  const blocked = daysOf(p.days) < 1 || p.applying || (p.mode === "compliance" && !p.confirmed);
  return (
    <section
      aria-label="Inmutabilidad"
      style={{
        marginTop: 16,
        padding: 14,
        borderRadius: "var(--ds-radius-m)",
        border: "1px solid var(--ds-border)",
        background: "var(--ds-surface-2)",
      }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
        <h3 style={{ fontSize: 13, fontWeight: 600 }}>Inmutabilidad</h3>
        <LockChip lock={p.lock} />
      </div>
      {status && !status.supported ? (
        <p style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 8 }}>
          {`${status.detail}. Si quieres inmutabilidad, crea un bucket nuevo con «Crear 🔒».`}
        </p>
      ) : null}
      {status?.supported ? (
        <div style={{ marginTop: 12 }}>
          <div style={{ display: "grid", gridTemplateColumns: "140px 1fr auto", gap: "0 10px", alignItems: "end" }}>
            <Field label="Días de retención" type="number" min={1} value={p.days} onInput={p.setDays} />
            <div>
              <label for="s3-mode">Modo</label>
              <select id="s3-mode" value={p.mode} onChange={(e) => p.setMode(e.currentTarget.value as Mode)}>
                <option value="governance">GOVERNANCE</option>
                <option value="compliance">COMPLIANCE (irreversible)</option>
              </select>
            </div>
            <button type="button" disabled={blocked} onClick={p.onApply}>
              {p.applying ? "Aplicando…" : "Aplicar retención"}
            </button>
          </div>
          <p style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 10 }}>
            {p.mode === "governance" ? (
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
          {p.mode === "compliance" ? (
            <label
              style={{ display: "flex", gap: 8, alignItems: "flex-start", marginTop: 10, color: "var(--ds-bad)", fontSize: 12 }}
            >
              <input type="checkbox" checked={p.confirmed} onChange={(e) => p.setConfirmed(e.currentTarget.checked)} />
              <span>{COMPLIANCE_CONFIRMATION}</span>
            </label>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
