import { useState } from "preact/hooks";
import { CenteredScreen } from "../components/CenteredScreen";
import { FailureText } from "../components/FailureText";
import { errorText } from "../lib/format";
import { service } from "../service/client";
import { errorLine, fullWidth, keyCard, keyHeading, keyIntro } from "./styles";

export const START_OVER_CONFIRMATION = "EMPEZAR DE CERO";

/** A configured but locked machine: unlock it, or start over when both secrets are lost. */
export function UnlockScreen({ onDone }: { onDone: () => void }) {
  const [secret, setSecret] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [startOverOpen, setStartOverOpen] = useState(false);
  const [confirm, setConfirm] = useState("");

  const send = async (path: string, body: object) => {
    setError("");
    setBusy(true);
    try {
      await service.post(path, body);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      return;
    }
    setBusy(false);
    onDone();
  };

  const unlock = () => {
    if (secret !== "" && !busy) void send("/v1/unlock", { secret });
  };

  return (
    <CenteredScreen>
      <div class="card" style={keyCard(400)}>
        <h1 style={keyHeading}>Desbloquear Velatra</h1>
        <p style={keyIntro}>Introduce tu passphrase — o la clave de recuperación del papel.</p>
        <label for="secret">Passphrase o clave de recuperación</label>
        <input
          id="secret"
          type="password"
          autoFocus
          autoComplete="off"
          value={secret}
          onInput={(e) => setSecret(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") unlock();
          }}
        />
        {error ? (
          <div style={errorLine}>
            <FailureText text={error} />
          </div>
        ) : null}
        <button type="button" class="primary big" style={fullWidth} disabled={secret === "" || busy} onClick={unlock}>
          {busy ? "Abriendo…" : "Desbloquear"}
        </button>
        {startOverOpen ? (
          <div
            style={{
              marginTop: 16,
              padding: 14,
              borderRadius: "var(--ds-radius-m)",
              background: "var(--ds-bad-soft)",
              border: "1px solid var(--ds-bad)",
            }}
          >
            <h2 style={{ fontSize: 13, fontWeight: 600, color: "var(--ds-bad)" }}>Empezar de cero</h2>
            <p style={{ fontSize: 12, color: "var(--ds-text-2)", margin: "6px 0 12px" }}>
              Sin la passphrase ni la clave de recuperación, <b>nadie</b> puede leer las copias cifradas de este equipo
              — tampoco nosotros: esa es la protección. Empezar de cero crea claves nuevas; las copias antiguas quedan
              archivadas por si algún día aparece la passphrase, pero Velatra no podrá restaurarlas sin ella.
            </p>
            <label for="confirma">Escribe EMPEZAR DE CERO para confirmar</label>
            <input id="confirma" autoComplete="off" value={confirm} onInput={(e) => setConfirm(e.currentTarget.value)} />
            <button
              type="button"
              class="big"
              style={{ ...fullWidth, marginTop: 12, borderColor: "var(--ds-bad)", color: "var(--ds-bad)" }}
              disabled={confirm !== START_OVER_CONFIRMATION || busy}
              onClick={() => void send("/v1/start-over", { confirm })}
            >
              Empezar de cero
            </button>
          </div>
        ) : (
          <button
            type="button"
            class="ghost"
            style={{ fontSize: 12, width: "100%", marginTop: 10 }}
            onClick={() => setStartOverOpen(true)}
          >
            He perdido mi passphrase y mi clave de recuperación
          </button>
        )}
      </div>
    </CenteredScreen>
  );
}
