// The S3 destination form (Wasabi or any S3-compatible store): credentials,
// the account's buckets, a new bucket with Object Lock, and the chosen
// bucket's default retention, all through the service.

import { useState } from "preact/hooks";
import { FailureText } from "../../components/FailureText";
import { LockSign } from "../../components/icons";
import { errorText, plural } from "../../lib/format";
import { service } from "../../service/client";
import { ProbeFooter, useProbeState, useReportChanged } from "../destinations/probe";
import type { FormProps } from "../destinations/forms";
import { clashText } from "../destinations/providers";
import { errorLine, Field, Grid2, note, stepHeading } from "../ui";
import { NewBucketPanel, RetentionPanel, retentionBody, START_RETENTION, type RetentionChoice } from "./Retention";
import { credsOf, normalizeBucketName, s3Dest, WASABI_REGIONS, WASABI_START_REGION, type S3Fields } from "./rules";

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
  const [error, setError] = useState("");
  // The retention the new bucket will be created with, on view before it is created; null meanwhile.
  const [newRetention, setNewRetention] = useState<RetentionChoice | null>(null);
  const [start] = useState(() => JSON.stringify(startFields(p.wasabi)));
  useReportChanged(JSON.stringify(f) !== start || newName !== "" || newRetention !== null, p.onChanged);

  const change = (c: Partial<S3Fields>) => {
    setF((old) => ({ ...old, ...c }));
    check.reset();
  };
  /** Another account or place: the listed buckets, and the one chosen among them, no longer apply. */
  const changeAccount = (c: Partial<S3Fields>) => {
    change({ ...c, bucket: "" });
    setBuckets(null);
    setNewRetention(null);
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

  const create = async (retention: RetentionChoice) => {
    const bucket = newName;
    setCreating(true);
    setError("");
    try {
      await service.post("/v1/destinations/create-bucket", { ...credsOf(f), bucket, ...retentionBody(retention) });
      setBuckets((list) => (list && !list.includes(bucket) ? [...list, bucket] : list));
      setNewName("");
      setNewRetention(null);
      change({ bucket });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCreating(false);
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
              <label for="s3-bucket">{`Bucket (${plural(buckets.length, "encontrado", "encontrados")})`}</label>
              <select id="s3-bucket" value={f.bucket} onChange={(e) => change({ bucket: e.currentTarget.value })}>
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
            <button
              type="button"
              disabled={newName.length < 3 || creating || newRetention !== null}
              onClick={() => setNewRetention(START_RETENTION)}
            >
              Crear <LockSign />
            </button>
          </div>
          <p style={note}>minúsculas, números y guiones (regla de S3; lo escrito se ajusta solo)</p>
        </div>
      )}

      {newRetention !== null ? (
        <NewBucketPanel
          name={newName}
          choice={newRetention}
          onChange={setNewRetention}
          creating={creating}
          onCreate={() => void create(newRetention)}
          onCancel={() => setNewRetention(null)}
        />
      ) : f.bucket !== "" ? (
        <RetentionPanel key={f.bucket} creds={credsOf(f)} bucket={f.bucket} />
      ) : null}

      {error ? (
        <div style={errorLine}>
          <FailureText text={error} />
        </div>
      ) : null}

      <ProbeFooter
        onCancel={p.onCancel}
        probed={check.probed}
        probing={check.probing}
        listo={f.bucket !== ""}
        onProbe={() => void check.probe(dest)}
        onAdd={() => check.probed && p.onAdd({ ...dest, probed: check.probed })}
        clash={clashText(dest, p.listed)}
        addLabel={p.addLabel}
      />
    </div>
  );
}
