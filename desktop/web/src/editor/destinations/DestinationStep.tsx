import { useLayoutEffect, useRef } from "preact/hooks";
import { LockSign } from "../../components/icons";
import type { EditorDest, ProbeResult } from "../records";
import { S3DestForm } from "../s3/S3DestForm";
import { ellipsis, stepHeading, stepIntro } from "../ui";
import { AccountDestForm, FolderDestForm, OAuthDestForm, ServerDestForm, type FormProps } from "./forms";
import {
  credentialFields,
  duplicatesText,
  kindOf,
  listName,
  MEGA_MISSING_HINT,
  PROVIDERS,
  UNAVAILABLE_HINT,
  type AccountProvider,
  type OAuthProvider,
  type ProviderId,
  type ServerProvider,
} from "./providers";

export interface DestinationStepProps {
  dests: EditorDest[];
  setDests: (dests: EditorDest[]) => void;
  onAlta: (provider: ProviderId) => void;
  /** Opens the retention of a listed S3 destination. */
  onRetencion: (dest: EditorDest) => void;
  /** Opens the credentials of a listed destination. */
  onCredenciales: (dest: EditorDest) => void;
  /** The service's bridge cannot reach MEGA on this computer. */
  megaMissing: boolean;
  /** The service whose form was just closed: its button takes the focus back. */
  returnTo?: ProviderId | null;
}

function ProbeChip({ probed }: { probed?: ProbeResult }) {
  if (!probed) return null;
  if (probed.immutable) {
    return (
      <span class="chip ok">
        <LockSign /> inmutable
      </span>
    );
  }
  if (probed.ok) return <span class="chip warn">borrable</span>;
  return (
    <span class="chip bad" title={probed.detail}>
      no se pudo comprobar
    </span>
  );
}

/** Step "Dónde": the job's destinations and the services a new one can be added from. */
export function DestinationStep({ dests, setDests, onAlta, onRetencion, onCredenciales, megaMissing, returnTo }: DestinationStepProps) {
  const duplicates = duplicatesText(dests);
  return (
    <div>
      <h2 style={stepHeading}>¿Dónde guardo las copias?</h2>
      <p style={stepIntro}>
        Mejor más de un destino. El sello <span class="chip ok">inmutable</span> solo aparece si hemos COMPROBADO que ahí
        no se puede borrar.
      </p>
      {dests.length > 0 ? (
        <ul aria-label="Destinos" style={{ listStyle: "none", padding: 0, margin: "0 0 18px", display: "grid", gap: 8 }}>
          {dests.map((dest, i) => (
            <li
              key={i}
              class="card"
              style={{ display: "flex", alignItems: "center", gap: 10, padding: "10px 14px" }}
            >
              <span style={{ ...ellipsis, flex: 1, fontWeight: 600 }} title={listName(dest)}>
                {listName(dest)}
              </span>
              <ProbeChip probed={dest.probed} />
              {dest.type === "s3" && dest.bucket ? (
                <button
                  type="button"
                  class="ghost"
                  style={{ fontSize: 12 }}
                  title="Ver o cambiar la retención de Object Lock del bucket, sin añadir el destino otra vez"
                  onClick={() => onRetencion(dest)}
                >
                  retención
                </button>
              ) : null}
              {credentialFields(dest) ? (
                <button
                  type="button"
                  class="ghost"
                  style={{ fontSize: 12 }}
                  title="Cambiar el usuario, la contraseña o las claves de este destino sin quitarlo"
                  onClick={() => onCredenciales(dest)}
                >
                  credenciales
                </button>
              ) : null}
              <button
                type="button"
                class="ghost"
                style={{ fontSize: 12 }}
                onClick={() => setDests(dests.filter((d) => d !== dest))}
              >
                quitar
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {duplicates ? (
        <p role="alert" style={{ fontSize: 12, color: "var(--ds-bad)", margin: "-8px 0 16px" }}>
          {duplicates}
        </p>
      ) : null}
      <ProviderGrid onAlta={onAlta} megaMissing={megaMissing} returnTo={returnTo} />
    </div>
  );
}

/** One button per service a destination can be added from. */
export function ProviderGrid({
  onAlta,
  megaMissing,
  returnTo,
}: {
  onAlta: (provider: ProviderId) => void;
  megaMissing: boolean;
  returnTo?: ProviderId | null;
}) {
  const grid = useRef<HTMLDivElement>(null);
  // Back from a form, whose controls took the focus with them, the keyboard goes on from the
  // service the form was opened from rather than from nowhere.
  useLayoutEffect(() => {
    if (!returnTo || document.activeElement !== document.body) return;
    grid.current?.querySelector<HTMLElement>(`[data-provider="${returnTo}"]`)?.focus();
  }, []);
  return (
    <div ref={grid} style={{ display: "grid", gridTemplateColumns: "repeat(3, 1fr)", gap: 8 }}>
      {PROVIDERS.map((p) => {
        const missing = p.id === "mega" && megaMissing;
        const available = p.available && !missing;
        const hint = missing ? MEGA_MISSING_HINT : p.available ? p.hint : UNAVAILABLE_HINT;
        return (
          <button
            key={p.id}
            type="button"
            data-provider={p.id}
            disabled={!available}
            style={{ textAlign: "left", padding: "10px 12px" }}
            onClick={() => onAlta(p.id)}
          >
            <div style={{ fontSize: 13, fontWeight: 600 }}>{p.label}</div>
            <div style={{ fontSize: 11, color: "var(--ds-text-3)", fontWeight: 400 }}>{hint}</div>
          </button>
        );
      })}
    </div>
  );
}

export interface DestinationFormProps extends FormProps {
  proveedor: ProviderId;
  /** Hears every check's answer of the form (the MEGA form's failure tells whether MEGA works here). */
  onChecked?: (result: ProbeResult) => void;
}

/** The form of one service. */
export function DestinationForm({ proveedor, onChecked, ...form }: DestinationFormProps) {
  switch (kindOf(proveedor)) {
    case "fs":
      return <FolderDestForm {...form} />;
    case "s3":
      return <S3DestForm {...form} wasabi={proveedor === "wasabi"} />;
    case "account":
      return <AccountDestForm {...form} proveedor={proveedor as AccountProvider} onChecked={onChecked} />;
    case "oauth":
      return <OAuthDestForm {...form} proveedor={proveedor as OAuthProvider} />;
    default:
      return <ServerDestForm {...form} proveedor={proveedor as ServerProvider} />;
  }
}
