import { useState } from "preact/hooks";
import { CenteredScreen } from "../components/CenteredScreen";
import { CopyButton } from "../components/CopyButton";
import { errorText } from "../lib/format";
import { generatePassphrase } from "../lib/passphrase";
import { useKeyScreenHold } from "../gate/hold";
import { service } from "../service/client";
import type { SetupResult } from "../service/types";
import { RecoveryKit } from "./RecoveryKit";
import { RecoveryKeyText } from "./RecoveryKeyText";
import { PassphraseField } from "./PassphraseField";
import { charCount, errorLine, fullWidth, keyCard, keyHeading, keyIntro, passphraseCell, passphraseRow } from "./styles";

export const MIN_PASSPHRASE = 8;

/** First run: choose the passphrase, create the keys, then show the recovery key once. */
export function SetupScreen({ onDone }: { onDone: () => void }) {
  const [result, setResult] = useState<SetupResult | null>(null);
  return result ? <RecoveryStep result={result} onDone={onDone} /> : <PassphraseStep onCreated={setResult} />;
}

function PassphraseStep({ onCreated }: { onCreated: (r: SetupResult) => void }) {
  const [passphrase, setPassphrase] = useState("");
  const [repeat, setRepeat] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [generated, setGenerated] = useState(false);

  const generate = () => {
    const p = generatePassphrase();
    setPassphrase(p);
    setRepeat(p);
    setGenerated(true);
    setError("");
  };

  const hold = useKeyScreenHold();
  const create = async () => {
    if (passphrase !== repeat) {
      setError("Las passphrases no coinciden.");
      return;
    }
    setError("");
    setBusy(true);
    // The service reports itself configured as soon as the keys exist; the recovery key must
    // stay on view until it has been written down.
    const release = hold();
    try {
      onCreated(await service.post<SetupResult>("/v1/setup", { passphrase }));
    } catch (e) {
      release();
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <CenteredScreen>
      <div class="card" style={keyCard(420)}>
        <h1 style={keyHeading}>Proteger este equipo</h1>
        <p style={keyIntro}>
          Tus copias se cifran en este equipo antes de salir de él. Elige la passphrase que las protege — nadie más la
          conoce, ni nosotros.
        </p>
        <label for="p1">Passphrase (mínimo 8 caracteres)</label>
        <div style={passphraseRow}>
          <div style={passphraseCell(generated)}>
            <PassphraseField
              id="p1"
              autoFocus
              generated={generated}
              value={passphrase}
              onInput={(text) => {
                setPassphrase(text);
                setGenerated(false);
              }}
            />
          </div>
          <button type="button" title="Seis palabras al azar: fáciles de apuntar, imposibles de adivinar" onClick={generate}>
            Generar
          </button>
          {generated && passphrase !== "" ? <CopyButton texto={passphrase} /> : null}
        </div>
        {generated ? (
          <p style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 12 }}>
            Apunta esta passphrase junto a la clave de recuperación que viene ahora: son seis palabras al azar, nadie
            las puede adivinar — ni tú recordarlas sin papel.
          </p>
        ) : (
          <div style={{ marginTop: 12 }}>
            <label for="p2">Repítela</label>
            <input
              id="p2"
              type="password"
              autoComplete="off"
              value={repeat}
              onInput={(e) => setRepeat(e.currentTarget.value)}
            />
          </div>
        )}
        {error ? <p style={errorLine}>{error}</p> : null}
        <button
          type="button"
          class="primary big"
          style={fullWidth}
          disabled={charCount(passphrase) < MIN_PASSPHRASE || busy}
          onClick={create}
        >
          {busy ? "Creando claves…" : "Crear mis claves"}
        </button>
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
