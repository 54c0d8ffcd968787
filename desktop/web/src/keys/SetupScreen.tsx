import { useState } from "preact/hooks";
import { CenteredScreen } from "../components/CenteredScreen";
import { CopyButton } from "../components/CopyButton";
import { FailureText } from "../components/FailureText";
import { service } from "../service/client";
import type { SetupResult } from "../service/types";
import { NewPassphraseFields, useNewPassphraseForm } from "./NewPassphrase";
import { RecoverScreen } from "./RecoverScreen";
import { RecoveryKit } from "./RecoveryKit";
import { RecoveryKeyText } from "./RecoveryKeyText";
import { errorLine, fullWidth, keyCard, keyHeading, keyIntro } from "./styles";

/** Where the main shell opens once a key screen is done: after a recovery, the restore view on the recovered job. */
export type Landing = { view: "recuperar"; job: string } | undefined;

/**
 * First run: choose the passphrase, create the keys, then show the recovery key once; or, on a
 * computer that replaces another, take over its keys from a destination and the recovery key.
 */
export function SetupScreen({ onDone }: { onDone: (landing?: Landing) => void }) {
  const [result, setResult] = useState<SetupResult | null>(null);
  const [recovering, setRecovering] = useState(false);
  if (result) return <RecoveryStep result={result} onDone={() => onDone()} />;
  if (recovering) return <RecoverScreen onBack={() => setRecovering(false)} onDone={(job) => onDone({ view: "recuperar", job })} />;
  return <PassphraseStep onCreated={setResult} onRecover={() => setRecovering(true)} />;
}

function PassphraseStep({ onCreated, onRecover }: { onCreated: (r: SetupResult) => void; onRecover: () => void }) {
  const form = useNewPassphraseForm(
    (passphrase) => service.post<SetupResult>("/v1/setup", { passphrase }),
    onCreated,
  );

  return (
    <CenteredScreen>
      <div class="card" style={keyCard(420)}>
        <h1 style={keyHeading}>Proteger este equipo</h1>
        <p style={keyIntro}>
          Tus copias se cifran en este equipo antes de salir de él. Elige la passphrase que las protege — nadie más la
          conoce, ni nosotros.
        </p>
        <NewPassphraseFields
          label="Passphrase (mínimo 8 caracteres)"
          generatedNote="Apunta esta passphrase junto a la clave de recuperación que viene ahora: son seis palabras al azar, nadie las puede adivinar — ni tú recordarlas sin papel."
          value={form.value}
          onChange={form.setValue}
          autoFocus
        />
        {form.error ? (
          <div style={errorLine}>
            <FailureText text={form.error} />
          </div>
        ) : null}
        <button
          type="button"
          class="primary big"
          style={fullWidth}
          disabled={!form.ready || form.busy}
          onClick={form.submit}
        >
          {form.busy ? "Creando claves…" : "Crear mis claves"}
        </button>
        <div style={{ borderTop: "1px solid var(--ds-border)", marginTop: 20, paddingTop: 14 }}>
          <p style={{ fontSize: 12, color: "var(--ds-text-2)", marginBottom: 8 }}>
            ¿Este equipo sustituye a otro que ya hacía copias con Velatra?
          </p>
          <button type="button" style={{ width: "100%" }} disabled={form.busy} onClick={onRecover}>
            Recuperar mis copias con la clave de recuperación
          </button>
        </div>
      </div>
    </CenteredScreen>
  );
}

function RecoveryStep({ result, onDone }: { result: SetupResult; onDone: () => void }) {
  const [written, setWritten] = useState(false);
  return (
    <CenteredScreen>
      <RecoveryKit recovery={result.recoveryKey} machineId={result.machineId} />
      <div class="card no-print" style={keyCard(480)}>
        <h1 style={keyHeading}>Tu clave de recuperación</h1>
        <p style={keyIntro}>
          Apúntala en papel y guárdala aparte del ordenador. Si olvidas la passphrase, esta clave es <b>la única</b>{" "}
          forma de recuperar tus copias. No se volverá a mostrar.
        </p>
        <div
          style={{
            background: "var(--ds-input)",
            border: "1px solid var(--ds-border)",
            borderRadius: "var(--ds-radius-m)",
            padding: "14px 12px",
            display: "flex",
            flexDirection: "column",
            alignItems: "center",
            gap: 8,
          }}
        >
          <div
            class="num selectable"
            data-testid="recovery-key"
            style={{ fontSize: 15, letterSpacing: "0.04em", textAlign: "center", textWrap: "balance", maxWidth: "100%" }}
          >
            <RecoveryKeyText recovery={result.recoveryKey} />
          </div>
          <CopyButton texto={result.recoveryKey} ghost />
        </div>
        <button type="button" style={{ width: "100%", marginTop: 14 }} onClick={() => window.print()}>
          Imprimir el kit de recuperación (o guardarlo como PDF)
        </button>
        <label style={{ display: "flex", alignItems: "center", gap: 8, fontSize: 13, color: "var(--ds-text)", marginTop: 18 }}>
          <input type="checkbox" checked={written} onChange={(e) => setWritten(e.currentTarget.checked)} />
          La he apuntado en un lugar seguro
        </label>
        <button type="button" class="primary big" style={fullWidth} disabled={!written} onClick={onDone}>
          Continuar
        </button>
      </div>
    </CenteredScreen>
  );
}
