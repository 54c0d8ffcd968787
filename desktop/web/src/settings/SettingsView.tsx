import { useState } from "preact/hooks";
import { CopyButton } from "../components/CopyButton";
import { FailureText } from "../components/FailureText";
import { MIN_PASSPHRASE } from "../keys/NewPassphrase";
import { PassphraseField } from "../keys/PassphraseField";
import { charCount, passphraseCell, passphraseRow } from "../keys/styles";
import { errorText } from "../lib/format";
import { generatePassphrase } from "../lib/passphrase";
import { service } from "../service/client";
import type { Status } from "../service/types";
import { UpdatesCard } from "./UpdatesCard";

const card = { padding: "18px 20px", marginBottom: 16 };
const note = { fontSize: 12, color: "var(--ds-text-3)" };

/** The machine identity, the passphrase change and the updates. */
export function SettingsView({ status }: { status: Status }) {
  return (
    <div style={{ maxWidth: 560 }}>
      <h1 style={{ fontSize: 20, fontWeight: 650, marginBottom: 16 }}>Ajustes</h1>
      <div class="card" style={card}>
        <label>Identidad de este equipo</label>
        <div class="num selectable" data-testid="machine-id" style={{ fontSize: 13, marginBottom: 8, wordBreak: "break-all" }}>
          {status.machineId || "—"}
        </div>
        <p style={note}>
          De esta identidad derivan tus claves de cifrado. Guarda la clave de recuperación en papel: con ella y cualquiera
          de tus destinos se puede restaurar todo en un equipo nuevo: en la primera pantalla de Velatra, «Recuperar mis
          copias con la clave de recuperación».
        </p>
      </div>
      <PassphraseCard />
      <UpdatesCard serviceVersion={status.version} />
    </div>
  );
}

interface ResultLine {
  ok: boolean;
  text: string;
}

function PassphraseCard() {
  const [nueva, setNueva] = useState("");
  const [repeat, setRepeat] = useState("");
  const [generated, setGenerated] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ResultLine | null>(null);

  // As at setup: a typed passphrase is asked for twice, a generated one is shown whole to be
  // written down. A typo would otherwise leave only the recovery key to open the copies.
  const change = async () => {
    if (!generated && nueva !== repeat) {
      setResult({ ok: false, text: "Las passphrases no coinciden." });
      return;
    }
    setResult(null);
    setBusy(true);
    try {
      await service.post("/v1/change-passphrase", { new: nueva });
      setNueva("");
      setRepeat("");
      setGenerated(false);
      setResult({ ok: true, text: "Passphrase cambiada. La clave de recuperación del papel sigue siendo válida." });
    } catch (e) {
      setResult({ ok: false, text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="card" style={card}>
      <h2 style={{ fontSize: 15, fontWeight: 600, marginBottom: 4 }}>Cambiar la passphrase</h2>
      <p style={{ ...note, marginBottom: 14 }}>
        No hace falta la anterior (el equipo ya está desbloqueado). La clave de recuperación del papel no cambia.
      </p>
      <label for="nueva">Nueva passphrase (mínimo 8 caracteres)</label>
      <div style={passphraseRow}>
        <div style={passphraseCell(generated)}>
          <PassphraseField
            id="nueva"
            generated={generated}
            value={nueva}
            onInput={(text) => {
              setNueva(text);
              setGenerated(false);
            }}
          />
        </div>
        <button
          type="button"
          onClick={() => {
            const p = generatePassphrase();
            setNueva(p);
            setRepeat(p);
            setGenerated(true);
            setResult(null);
          }}
        >
          Generar
        </button>
        {generated && nueva !== "" ? <CopyButton texto={nueva} /> : null}
      </div>
      {generated ? (
        <p style={{ ...note, color: "var(--ds-text-2)", marginTop: 10 }}>
          Apunta esta passphrase antes de cambiarla: son seis palabras al azar, nadie las puede adivinar — ni tú
          recordarlas sin papel.
        </p>
      ) : (
        <div style={{ marginTop: 10 }}>
          <label for="nueva-2">Repítela</label>
          <input id="nueva-2" type="password" autoComplete="off" value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
        </div>
      )}
      <div style={{ display: "flex", justifyContent: "flex-end", marginTop: 12 }}>
        <button type="button" class="primary" disabled={charCount(nueva) < MIN_PASSPHRASE || busy} onClick={change}>
          {busy ? "Cambiando…" : "Cambiar"}
        </button>
      </div>
      {result ? (
        <div role="status" style={{ fontSize: 12, marginTop: 10, color: result.ok ? "var(--ds-ok)" : "var(--ds-bad)" }}>
          {result.ok ? result.text : <FailureText text={result.text} />}
        </div>
      ) : null}
    </div>
  );
}
