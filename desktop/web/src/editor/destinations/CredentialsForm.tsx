// The credentials of a destination the job already has, changed where it is listed: a rotated
// or mistyped key, a changed password, an account linked again. Everything else of the
// destination stays as it is, and the changed record is checked again before it replaces the
// listed one.

import { useState } from "preact/hooks";
import { FailureText } from "../../components/FailureText";
import { errorText } from "../../lib/format";
import { service } from "../../service/client";
import type { DestConfig, EditorDest, OAuthAnswer } from "../records";
import { errorLine, Field, Grid2, stepHeading, stepIntro } from "../ui";
import { ProbeFooter, useProbeState, useReportChanged } from "./probe";
import { credentialFields, credentialsReady, listName, OAUTH_TEXTS, withCredentials, type OAuthProvider } from "./providers";

export interface CredentialsFormProps {
  dest: DestConfig;
  onSave: (dest: EditorDest) => void;
  onCancel: () => void;
  /** Hears whether something was typed or linked, which closing the form would lose. */
  onChanged?: (changed: boolean) => void;
}

export function CredentialsForm({ dest, onSave, onCancel, onChanged }: CredentialsFormProps) {
  const fields = credentialFields(dest);
  const check = useProbeState();
  const s3 = dest.type === "s3";
  const [user, setUser] = useState((s3 ? dest.accessKeyId : dest.user) ?? "");
  const [pass, setPass] = useState((s3 ? dest.secretAccessKey : dest.pass) ?? "");
  const [link, setLink] = useState<OAuthAnswer | null>(null);
  const [linking, setLinking] = useState(false);
  const [linkError, setLinkError] = useState("");
  const [startUser] = useState(user);
  const [startPass] = useState(pass);
  useReportChanged(link !== null || user !== startUser || pass !== startPass, onChanged);

  let record: DestConfig;
  if (fields === "oauth") {
    record = link
      ? withCredentials(dest, {
          pass: link.token,
          driveId: link.driveId ?? "",
          driveType: link.driveType ?? "",
          oauthClientId: link.clientId ?? "",
          oauthClientSecret: link.clientSecret ?? "",
        })
      : dest;
  } else {
    record = withCredentials(dest, s3 ? { accessKeyId: user, secretAccessKey: pass } : { user, pass });
  }

  const relink = async () => {
    setLinking(true);
    setLinkError("");
    try {
      setLink(await service.post<OAuthAnswer>("/v1/destinations/oauth", { provider: dest.protocol }));
      check.reset();
    } catch (e) {
      setLinkError(errorText(e));
    } finally {
      setLinking(false);
    }
  };

  const title = fields === "oauth" ? OAUTH_TEXTS[dest.protocol as OAuthProvider].title : "";
  const ready = fields === "oauth" ? link !== null : credentialsReady(dest, user, pass);
  return (
    <div>
      <h2 style={stepHeading}>{`Credenciales de «${listName(dest)}»`}</h2>
      <p style={stepIntro}>
        Cambia solo lo que da acceso al destino; lo demás sigue igual. Se comprueba otra vez antes de guardarlo en la
        copia.
      </p>
      {fields === "oauth" ? (
        <div>
          <button type="button" class="primary" disabled={linking} onClick={() => void relink()}>
            {linking ? "Esperando tu autorización en el navegador…" : `Conectar de nuevo con ${title}`}
          </button>
          {link ? <span class="chip ok" style={{ marginLeft: 8 }}>✓ cuenta conectada</span> : null}
          {linkError ? (
            <div style={errorLine}>
              <FailureText text={linkError} />
            </div>
          ) : null}
        </div>
      ) : fields ? (
        <Grid2>
          <Field
            label={fields.user}
            value={user}
            onInput={(v) => {
              setUser(v);
              check.reset();
            }}
          />
          <Field
            label={fields.pass}
            type="password"
            value={pass}
            onInput={(v) => {
              setPass(v);
              check.reset();
            }}
          />
        </Grid2>
      ) : null}
      <ProbeFooter
        onCancel={onCancel}
        probed={check.probed}
        probing={check.probing}
        listo={ready}
        onProbe={() => void check.probe(record)}
        onAdd={() => check.probed && onSave({ ...record, probed: check.probed })}
        addLabel="Guardar credenciales"
      />
    </div>
  );
}
