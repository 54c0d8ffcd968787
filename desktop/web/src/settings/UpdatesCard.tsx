import { useEffect, useState } from "preact/hooks";
import { readMode, writeMode, type UpdateMode } from "../updater/mode";
import { updatePlatform } from "../updater/platform";
import { phaseText } from "../updater/texts";
import { applyPendingUpdate, checkForUpdate, hasPending, subscribeUpdates, type UpdateState } from "../updater/updater";

const MODES: ReadonlyArray<[UpdateMode, string]> = [
  ["auto", "Instalar automáticamente (recomendado)"],
  ["avisar", "Avisarme y decido yo"],
];

function useUpdateState(): UpdateState {
  const [state, setState] = useState<UpdateState>({ fase: "sin-comprobar" });
  useEffect(() => subscribeUpdates(setState), []);
  return state;
}

/** The desktop program's version, read once; null until known or when it cannot be read. */
function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    updatePlatform.appVersion().then(
      (v) => alive && setVersion(v),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  return version;
}

/** Versions, the update mode, and the self-update's state with its buttons. */
export function UpdatesCard({ serviceVersion }: { serviceVersion?: string }) {
  const state = useUpdateState();
  const appVersion = useAppVersion();
  const [mode, setMode] = useState<UpdateMode>(readMode);
  const [searching, setSearching] = useState(false);

  const choose = (m: UpdateMode) => {
    writeMode(m);
    setMode(m);
    if (m === "auto" && state.fase === "disponible") void applyPendingUpdate();
  };
  const search = async () => {
    setSearching(true);
    try {
      await checkForUpdate();
    } finally {
      setSearching(false);
    }
  };
  const offerInstall = state.fase === "disponible" || (state.fase === "error" && hasPending());

  return (
    <div class="card" style={{ padding: "18px 20px" }}>
      <h2 style={{ fontSize: 15, fontWeight: 600, marginBottom: 4 }}>Actualizaciones</h2>
      <div class="num" data-testid="versions" style={{ fontSize: 12, color: "var(--ds-text-2)", marginBottom: 12 }}>
        Aplicación v{appVersion ?? "—"} · Servicio v{serviceVersion ?? "—"}
      </div>
      <div style={{ display: "flex", flexDirection: "column", gap: 6, marginBottom: 10 }}>
        {MODES.map(([value, text]) => (
          <label key={value} style={{ display: "flex", alignItems: "center", gap: 8, margin: 0, fontSize: 13, color: "var(--ds-text)" }}>
            <input type="radio" name="modo-update" value={value} checked={mode === value} onChange={() => choose(value)} />
            {text}
          </label>
        ))}
      </div>
      <p style={{ fontSize: 12, color: "var(--ds-text-3)", marginBottom: 14 }}>
        Nunca se instala en mitad de una copia o una restauración: se espera a que terminen.
      </p>
      <div style={{ display: "flex", alignItems: "center", gap: 10, flexWrap: "wrap" }}>
        <button type="button" disabled={searching} onClick={search}>
          {searching ? "Buscando…" : "Buscar ahora"}
        </button>
        {offerInstall ? (
          <button type="button" class="primary" onClick={() => void applyPendingUpdate()}>
            Actualizar y reiniciar
          </button>
        ) : null}
        <span
          role="status"
          data-testid="update-phase"
          style={{ fontSize: 12, color: state.fase === "error" ? "var(--ds-bad)" : "var(--ds-text-3)" }}
        >
          {phaseText(state)}
        </span>
      </div>
    </div>
  );
}
