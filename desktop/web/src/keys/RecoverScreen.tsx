import { useState } from "preact/hooks";
import { CenteredScreen } from "../components/CenteredScreen";
import { FailureText } from "../components/FailureText";
import { DestinationForm, ProviderGrid } from "../editor/destinations/DestinationStep";
import { listName, type ProviderId } from "../editor/destinations/providers";
import type { DestConfig } from "../editor/records";
import { withoutProbed } from "../editor/rules";
import { explainFailure } from "../lib/explain";
import { errorText, formatRelativeTime } from "../lib/format";
import { service } from "../service/client";
import type { RecoverableMachine, RecoverResult } from "../service/types";
import { NewPassphraseFields, useNewPassphraseForm } from "./NewPassphrase";
import { errorLine, fullWidth, keyCard, keyHeading, keyIntro } from "./styles";

type Step =
  | { kind: "destino" }
  | { kind: "formulario"; proveedor: ProviderId }
  | { kind: "equipo"; dest: DestConfig; machines: RecoverableMachine[] }
  | { kind: "clave"; dest: DestConfig; machine: RecoverableMachine };

/** "3 puntos · el último hace 2 días", or "sin puntos todavía". */
export function machinePoints(m: RecoverableMachine, now: number = Date.now()): string {
  if (m.points === 0) return "sin puntos todavía";
  const count = m.points === 1 ? "1 punto" : `${m.points} puntos`;
  return `${count} · el último ${formatRelativeTime(m.newest, now)}`;
}

/** Why a destination offers nothing to recover. */
export function nothingToRecover(dest: DestConfig): string {
  return `En «${listName(dest)}» no hay copias de Velatra que recuperar: cada copia terminada deja ahí lo necesario, y no hay nada. Prueba con otro de tus destinos.`;
}

export interface RecoverScreenProps {
  /** Back to creating new keys. */
  onBack: () => void;
  /** The machine has been taken over and its destination is the job named. */
  onDone: (job: string) => void;
}

/**
 * A computer that replaces another: one of the old computer's destinations
 * (through the same forms as the job editor), the machine when the
 * destination holds several, then the recovery key of the printed kit and a
 * new passphrase for this computer.
 */
// Only the recovery key is asked here: a wrong one is named as such, with what a misreading of
// the printed kit can be.
const WRONG_RECOVERY_KEY =
  "La clave de recuperación no es correcta. Revisa que la has copiado entera del kit impreso; los guiones y los espacios dan igual.";

export function RecoverScreen({ onBack, onDone }: RecoverScreenProps) {
  const [step, setStep] = useState<Step>({ kind: "destino" });
  const [error, setError] = useState("");
  const [searching, setSearching] = useState(false);

  const search = async (dest: DestConfig) => {
    setSearching(true);
    setError("");
    try {
      const machines = (await service.post<RecoverableMachine[] | null>("/v1/recover/machines", dest)) ?? [];
      if (machines.length === 0) {
        setError(nothingToRecover(dest));
        setStep({ kind: "destino" });
      } else if (machines.length === 1) {
        setStep({ kind: "clave", dest, machine: machines[0] });
      } else {
        setStep({ kind: "equipo", dest, machines });
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSearching(false);
    }
  };

  const back = () => {
    setError("");
    setStep({ kind: "destino" });
  };

  return (
    <CenteredScreen>
      <div class="card" style={keyCard(600)}>
        {step.kind === "destino" ? (
          <>
            <h1 style={keyHeading}>Recuperar tus copias</h1>
            <p style={keyIntro}>
              Elige uno de los destinos donde el otro equipo guardaba sus copias. Con él y la clave de recuperación del
              kit impreso podrás restaurarlo todo en este equipo.
            </p>
            {error ? (
              <div role="alert" style={{ ...errorLine, marginTop: 0, marginBottom: 12 }}>
                <FailureText text={error} />
              </div>
            ) : null}
            <ProviderGrid
              megaMissing={false}
              onAlta={(proveedor) => {
                setError("");
                setStep({ kind: "formulario", proveedor });
              }}
            />
            <button type="button" class="ghost" style={{ ...fullWidth, fontSize: 12 }} onClick={onBack}>
              Atrás: crear claves nuevas
            </button>
          </>
        ) : null}
        {step.kind === "formulario" ? (
          <>
            <DestinationForm
              key={step.proveedor}
              proveedor={step.proveedor}
              listed={[]}
              addLabel={searching ? "Buscando copias…" : "Buscar copias aquí"}
              onAdd={(dest) => {
                if (!searching) void search(withoutProbed([dest])[0]);
              }}
              onCancel={back}
            />
            {error ? (
              <div role="alert" style={errorLine}>
                <FailureText text={error} />
              </div>
            ) : null}
          </>
        ) : null}
        {step.kind === "equipo" ? (
          <MachineStep
            dest={step.dest}
            machines={step.machines}
            onChoose={(machine) => setStep({ kind: "clave", dest: step.dest, machine })}
            onBack={back}
          />
        ) : null}
        {step.kind === "clave" ? (
          <KeyStep dest={step.dest} machine={step.machine} onDone={onDone} onBack={back} />
        ) : null}
      </div>
    </CenteredScreen>
  );
}

interface MachineStepProps {
  dest: DestConfig;
  machines: RecoverableMachine[];
  onChoose: (m: RecoverableMachine) => void;
  onBack: () => void;
}

function MachineStep({ dest, machines, onChoose, onBack }: MachineStepProps) {
  const [chosen, setChosen] = useState<RecoverableMachine | null>(null);
  const now = Date.now();
  return (
    <>
      <h1 style={keyHeading}>¿Qué equipo recuperas?</h1>
      <p style={keyIntro}>
        «{listName(dest)}» guarda copias de varios equipos. El tuyo es el de la «Identidad del equipo» que figura en el
        kit de recuperación impreso.
      </p>
      <div role="radiogroup" aria-label="Equipos" style={{ display: "grid", gap: 8 }}>
        {machines.map((m) => (
          <label
            key={m.machineId}
            class="card"
            style={{
              display: "flex",
              alignItems: "center",
              gap: 10,
              padding: "10px 14px",
              margin: 0,
              cursor: "pointer",
              color: "var(--ds-text)",
              ...(chosen === m ? { borderColor: "var(--ds-brand)" } : {}),
            }}
          >
            <input type="radio" name="equipo" checked={chosen === m} onChange={() => setChosen(m)} />
            <span style={{ display: "flex", flexDirection: "column", minWidth: 0 }}>
              <span class="num selectable" style={{ fontSize: 13, overflowWrap: "anywhere" }}>
                {m.machineId}
              </span>
              <span style={{ fontSize: 12, fontWeight: 400, color: "var(--ds-text-2)" }}>{machinePoints(m, now)}</span>
            </span>
          </label>
        ))}
      </div>
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 8, marginTop: 18 }}>
        <button type="button" class="ghost" onClick={onBack}>
          Atrás
        </button>
        <button type="button" class="primary" disabled={chosen === null} onClick={() => chosen && onChoose(chosen)}>
          Continuar
        </button>
      </div>
    </>
  );
}

interface KeyStepProps {
  dest: DestConfig;
  machine: RecoverableMachine;
  onDone: (job: string) => void;
  onBack: () => void;
}

function KeyStep({ dest, machine, onDone, onBack }: KeyStepProps) {
  const [recoveryKey, setRecoveryKey] = useState("");
  const form = useNewPassphraseForm(
    (passphrase) =>
      service.post<RecoverResult>("/v1/recover", {
        destination: dest,
        machineId: machine.machineId,
        recoveryKey,
        passphrase,
      }),
    (result) => onDone(result.job),
  );

  return (
    <>
      <h1 style={keyHeading}>Abrir las copias con tu clave</h1>
      <p style={keyIntro}>
        Equipo <span class="num selectable">{machine.machineId}</span> en «{listName(dest)}» · {machinePoints(machine)}.
      </p>
      <label for="recovery-key">Clave de recuperación (la del kit impreso; los guiones dan igual)</label>
      <input
        id="recovery-key"
        class="num"
        autoFocus
        autoComplete="off"
        spellcheck={false}
        value={recoveryKey}
        onInput={(e) => setRecoveryKey(e.currentTarget.value)}
      />
      <div style={{ marginTop: 16 }}>
        <NewPassphraseFields
          label="Passphrase nueva para este equipo (mínimo 8 caracteres)"
          generatedNote="Apunta esta passphrase junto al kit de recuperación: son seis palabras al azar, nadie las puede adivinar — ni tú recordarlas sin papel."
          value={form.value}
          onChange={form.setValue}
        />
      </div>
      {form.error ? (
        <div style={errorLine}>
          {explainFailure(form.error)?.kind === "wrong-secret" ? (
            <p>{WRONG_RECOVERY_KEY}</p>
          ) : (
            <FailureText text={form.error} />
          )}
        </div>
      ) : null}
      <button
        type="button"
        class="primary big"
        style={fullWidth}
        disabled={recoveryKey.trim() === "" || !form.ready || form.busy}
        onClick={form.submit}
      >
        {form.busy ? "Recuperando…" : "Recuperar mis copias"}
      </button>
      <button type="button" class="ghost" style={{ ...fullWidth, fontSize: 12 }} disabled={form.busy} onClick={onBack}>
        Atrás: elegir otro destino
      </button>
    </>
  );
}
