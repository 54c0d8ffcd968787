// The folder, account, server and account-linking forms. Each builds one
// destination record, has the service check it, and hands it over with the
// check's result only after a passing check; any edit forgets the result.

import { useState } from "preact/hooks";
import { FailureText } from "../../components/FailureText";
import { errorText } from "../../lib/format";
import { native } from "../../native/native";
import { service } from "../../service/client";
import type { DestConfig, EditorDest, OAuthAnswer, ProbeResult } from "../records";
import { Field, Grid2, note, stepHeading } from "../ui";
import { ProbeFooter, useProbeState, useReportChanged } from "./probe";
import {
  ACCOUNT_TEXTS,
  clashText,
  accountDest,
  accountReady,
  DEFAULT_PORTS,
  folderDest,
  OAUTH_TEXTS,
  oauthDest,
  parsePort,
  SERVER_TITLES,
  serverDest,
  serverReady,
  type AccountFields,
  type AccountProvider,
  type OAuthProvider,
  type ServerFields,
  type ServerProvider,
} from "./providers";

export interface FormProps {
  onAdd: (dest: EditorDest) => void;
  onCancel: () => void;
  /** The destinations the job already has: a new one may not take a name among theirs. */
  listed: readonly DestConfig[];
  /** The label of the button that hands the checked record over ("Añadir destino" unless given). */
  addLabel?: string;
  /** Hears whether the form holds something typed or chosen, which closing it would lose. */
  onChanged?: (changed: boolean) => void;
}

const NAME_LABEL = "Nombre (cómo lo verás en Velatra)";

/** A form's fields with the check reset at every change; `p.onChanged` hears whether they differ from the start. */
function useFields<T>(initial: T, reset: () => void, p: FormProps): [T, (change: Partial<T>) => void] {
  const [fields, setFields] = useState(initial);
  const [start] = useState(() => JSON.stringify(initial));
  useReportChanged(JSON.stringify(fields) !== start, p.onChanged);
  const change = (c: Partial<T>) => {
    setFields((f) => ({ ...f, ...c }));
    reset();
  };
  return [fields, change];
}

function footer(p: FormProps, check: ReturnType<typeof useProbeState>, dest: DestConfig | null, listo: boolean) {
  return (
    <ProbeFooter
      onCancel={p.onCancel}
      probed={check.probed}
      probing={check.probing}
      listo={listo && dest !== null}
      onProbe={() => dest && void check.probe(dest)}
      onAdd={() => dest && check.probed && p.onAdd({ ...dest, probed: check.probed })}
      clash={dest ? clashText(dest, p.listed) : ""}
      addLabel={p.addLabel}
    />
  );
}

export function FolderDestForm(p: FormProps) {
  const check = useProbeState();
  const [dest, setDest] = useState<DestConfig | null>(null);
  const [pickError, setPickError] = useState("");
  useReportChanged(dest !== null, p.onChanged);

  const pick = async () => {
    setPickError("");
    try {
      const folder = await native.pickFolder();
      if (folder === null) return;
      setDest(folderDest(folder));
      check.reset();
    } catch (e) {
      setPickError(errorText(e));
    }
  };

  return (
    <div>
      <h2 style={stepHeading}>Carpeta o disco</h2>
      <label for="dest-folder">Carpeta destino (disco, USB, NAS montado)</label>
      <div style={{ display: "flex", gap: 8 }}>
        <input id="dest-folder" readOnly value={dest?.path ?? ""} placeholder="Elige una carpeta" />
        <button type="button" style={{ flex: "none" }} onClick={() => void pick()}>
          Elegir…
        </button>
      </div>
      {pickError ? <p style={{ fontSize: 12, color: "var(--ds-bad)", marginTop: 6 }}>{pickError}</p> : null}
      {footer(p, check, dest, dest !== null)}
    </div>
  );
}

export function AccountDestForm(p: FormProps & { proveedor: AccountProvider; onChecked?: (r: ProbeResult) => void }) {
  const texts = ACCOUNT_TEXTS[p.proveedor];
  const check = useProbeState(p.onChecked);
  const [f, change] = useFields<AccountFields>({ user: "", pass: "", remotePath: "", id: "" }, check.reset, p);
  return (
    <div>
      <h2 style={stepHeading}>{texts.title}</h2>
      <Grid2>
        <Field label={texts.user} value={f.user} onInput={(user) => change({ user })} />
        <Field label={texts.pass} type="password" value={f.pass} onInput={(pass) => change({ pass })} />
        <Field label={texts.folder} value={f.remotePath} placeholder={texts.example} onInput={(remotePath) => change({ remotePath })} />
        <Field label={NAME_LABEL} value={f.id} placeholder={texts.title} onInput={(id) => change({ id })} />
      </Grid2>
      {texts.note ? <p style={note}>{texts.note}</p> : null}
      {footer(p, check, accountDest(p.proveedor, f), accountReady(f))}
    </div>
  );
}

export function ServerDestForm(p: FormProps & { proveedor: ServerProvider }) {
  const title = SERVER_TITLES[p.proveedor];
  const check = useProbeState();
  const [f, change] = useFields<ServerFields>({ host: "", port: "", user: "", pass: "", remotePath: "", id: "" }, check.reset, p);
  const webdav = p.proveedor === "webdav";
  const smb = p.proveedor === "smb";
  const port = parsePort(f.port);
  return (
    <div>
      <h2 style={stepHeading}>{title}</h2>
      <Grid2>
        {webdav ? (
          <Field
            wide
            label="URL del servidor"
            value={f.host}
            placeholder="https://nube.ejemplo.es/remote.php/dav/files/ana"
            onInput={(host) => change({ host })}
          />
        ) : (
          <>
            <Field label="Servidor" value={f.host} placeholder="nas.local" onInput={(host) => change({ host })} />
            <Field
              label="Puerto (opcional)"
              numeric
              value={f.port}
              placeholder={DEFAULT_PORTS[p.proveedor as Exclude<ServerProvider, "webdav">]}
              invalid={port.valid ? undefined : "El puerto es un número del 1 al 65535"}
              onInput={(text) => change({ port: text })}
            />
          </>
        )}
        <Field label="Usuario" value={f.user} onInput={(user) => change({ user })} />
        <Field label="Contraseña" type="password" value={f.pass} onInput={(pass) => change({ pass })} />
        <Field
          label={smb ? "Recurso compartido y carpeta" : "Carpeta dentro del destino"}
          value={f.remotePath}
          placeholder={smb ? "Backups/este-pc (el recurso primero)" : "backups/este-pc"}
          onInput={(remotePath) => change({ remotePath })}
        />
        <Field label={NAME_LABEL} value={f.id} placeholder={title} onInput={(id) => change({ id })} />
      </Grid2>
      {footer(p, check, serverDest(p.proveedor, f), serverReady(p.proveedor, f))}
    </div>
  );
}

export function OAuthDestForm(p: FormProps & { proveedor: OAuthProvider }) {
  const texts = OAUTH_TEXTS[p.proveedor];
  const check = useProbeState();
  const [f, change] = useFields<{ link: OAuthAnswer | null; remotePath: string; id: string }>(
    { link: null, remotePath: "", id: "" },
    check.reset,
    p,
  );
  const [linking, setLinking] = useState(false);
  const [linkError, setLinkError] = useState("");

  const connect = async () => {
    setLinking(true);
    setLinkError("");
    try {
      change({ link: await service.post<OAuthAnswer>("/v1/destinations/oauth", { provider: p.proveedor }) });
    } catch (e) {
      setLinkError(errorText(e));
    } finally {
      setLinking(false);
    }
  };

  const linked = !!f.link?.token;
  return (
    <div>
      <h2 style={stepHeading}>{texts.title}</h2>
      <p style={{ fontSize: 13, color: "var(--ds-text-2)", marginBottom: 14 }}>{texts.note}</p>
      {linked ? (
        <>
          <div style={{ display: "flex", gap: 6, marginBottom: 14 }}>
            <span class="chip ok">✓ cuenta conectada</span>
            {f.link?.driveType ? <span class="chip brand">{f.link.driveType}</span> : null}
          </div>
          <Grid2>
            <Field
              label={`Carpeta dentro de ${texts.title}`}
              value={f.remotePath}
              placeholder="Velatra/este-pc"
              onInput={(remotePath) => change({ remotePath })}
            />
            <Field label={NAME_LABEL} value={f.id} placeholder={texts.title} onInput={(id) => change({ id })} />
          </Grid2>
        </>
      ) : (
        <div>
          <button type="button" class="primary" disabled={linking} onClick={() => void connect()}>
            {linking ? "Esperando tu autorización en el navegador…" : `Conectar con ${texts.title}`}
          </button>
          {linking ? (
            <p style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 8 }}>
              Se ha abierto tu navegador. Inicia sesión y acepta; esta ventana seguirá sola.
            </p>
          ) : null}
          {linkError ? (
            <div style={{ marginTop: 8 }}>
              <FailureText text={linkError} />
            </div>
          ) : null}
        </div>
      )}
      {footer(p, check, linked ? oauthDest(p.proveedor, f) : null, linked)}
    </div>
  );
}
