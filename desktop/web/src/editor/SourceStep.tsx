import { useState } from "preact/hooks";
import { errorText } from "../lib/format";
import { native } from "../native/native";
import type { MailSource } from "./records";
import { regenerableParts } from "./rules";
import { ellipsis, stepHeading, stepIntro } from "./ui";

export interface SourceStepProps {
  root: string;
  setRoot: (root: string) => void;
  regenerables: boolean;
  setRegenerables: (on: boolean) => void;
  propias: string[];
  setPropias: (patterns: string[]) => void;
  mail: MailSource[];
  mailError: string;
}

/**
 * Exactly what the regenerable box leaves out, before anything is saved: a name matches a file
 * or folder of that name anywhere in the tree, not only at its top.
 */
function RegenerableList() {
  const { names, endings } = regenerableParts();
  const chip = (text: string) => (
    <code key={text} class="num" style={{ fontSize: 11, padding: "0 5px", borderRadius: "var(--ds-radius-s)", background: "var(--ds-surface-2)" }}>
      {text}
    </code>
  );
  return (
    <div id="regenerables-list" style={{ marginLeft: 24, marginTop: 4, fontSize: 12, color: "var(--ds-text-2)", lineHeight: 1.7 }}>
      <p>
        Deja fuera todo lo que se llame así, esté donde esté (también dentro de otras carpetas, como Clientes/build):
      </p>
      <p style={{ display: "flex", flexWrap: "wrap", gap: 4, alignItems: "center" }}>
        {names.map(chip)}
        <span>y todo fichero terminado en</span>
        {endings.map(chip)}
      </p>
      <p>Se reconstruyen solas y multiplican el tamaño; el código y .git sí se copian.</p>
    </div>
  );
}

/** Step "Qué": the folder, the exclusions, and the mail found on this computer. */
export function SourceStep(p: SourceStepProps) {
  const [nueva, setNueva] = useState("");
  const [pickError, setPickError] = useState("");
  const pattern = nueva.trim();

  const pick = async () => {
    setPickError("");
    try {
      const folder = await native.pickFolder();
      if (folder !== null) p.setRoot(folder);
    } catch (e) {
      setPickError(errorText(e));
    }
  };

  const add = () => {
    if (pattern !== "" && !p.propias.includes(pattern)) p.setPropias([...p.propias, pattern]);
    if (pattern !== "") setNueva("");
  };

  return (
    <div>
      <h2 style={stepHeading}>¿Qué quieres proteger?</h2>
      <p style={stepIntro}>Elige una carpeta; el correo detectado se puede añadir después desde Ajustes.</p>
      <div style={{ display: "flex", gap: 8 }}>
        <input readOnly aria-label="Carpeta a copiar" placeholder="Ninguna carpeta elegida" value={p.root} />
        <button type="button" style={{ flex: "none" }} onClick={() => void pick()}>
          Elegir carpeta…
        </button>
      </div>
      {pickError ? <p style={{ fontSize: 12, color: "var(--ds-bad)", marginTop: 6 }}>{pickError}</p> : null}

      <label style={{ display: "flex", alignItems: "baseline", gap: 8, marginTop: 16, fontSize: 13, color: "var(--ds-text)" }}>
        <input
          type="checkbox"
          aria-describedby="regenerables-list"
          checked={p.regenerables}
          onChange={(e) => p.setRegenerables(e.currentTarget.checked)}
        />
        <span>Excluir carpetas regenerables</span>
      </label>
      <RegenerableList />

      <div style={{ marginTop: 16 }}>
        <label for="own-exclusion">Exclusiones propias (carpeta o patrón, p. ej. Descargas o *.iso)</label>
        <div style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 6 }}>
          {p.propias.map((x) => (
            <span key={x} class="chip warn mono" style={{ display: "inline-flex", alignItems: "center", gap: 4 }}>
              {x}
              <button
                type="button"
                class="ghost"
                aria-label={`quitar exclusión ${x}`}
                style={{ padding: "0 4px", fontSize: 11, color: "inherit" }}
                onClick={() => p.setPropias(p.propias.filter((y) => y !== x))}
              >
                ×
              </button>
            </span>
          ))}
          <input
            id="own-exclusion"
            placeholder="añadir…"
            autoComplete="off"
            spellcheck={false}
            value={nueva}
            style={{ width: 160 }}
            onInput={(e) => setNueva(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") add();
            }}
          />
          <button type="button" class="ghost" disabled={pattern === ""} onClick={add}>
            + excluir
          </button>
        </div>
      </div>

      {p.mailError ? (
        <p style={{ fontSize: 12, color: "var(--ds-warn)", marginTop: 16 }}>
          {`No se pudo comprobar si hay correo en este equipo (${p.mailError}). Puedes seguir; revísalo después en Ajustes.`}
        </p>
      ) : null}
      {p.mail.length > 0 ? (
        <div style={{ marginTop: 16 }}>
          <label>Correo detectado en este equipo</label>
          {p.mail.map((m, i) => (
            <div key={i} style={{ display: "flex", alignItems: "center", gap: 8, fontSize: 12, marginTop: 4 }}>
              <span class={`chip ${m.backup ? "brand" : "warn"}`} style={{ flex: "none" }}>
                {m.kind}
              </span>
              <span style={{ ...ellipsis, color: "var(--ds-text-2)" }} title={m.note || m.path}>
                {m.note || m.path}
              </span>
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}
