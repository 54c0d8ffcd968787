import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { AlertCard } from "../components/AlertCard";
import { useActionRunner } from "../components/useActionRunner";
import { errorText } from "../lib/format";
import { OrderedAnswers } from "../lib/ordered";
import { pointsPath } from "../restore/rules";
import type { Point } from "../restore/types";
import { NewDiskOffer } from "./NewDiskOffer";
import { encodeSegment, service } from "../service/client";
import type { JobStatus, RunRow, Status } from "../service/types";
import {
  headline,
  headlineDot,
  jobLine,
  jobLineIsBad,
  jobState,
  lastGoodRun,
  lastGoodRunByJob,
  lastRunByJob,
  overallState,
  restoreOnlyLine,
  uploadNote,
  type JobState,
} from "./rules";

export interface HomeViewProps {
  status: Status;
  onNueva: () => void;
  onVer: () => void;
  onEditar: (id: string) => void;
  /** Opens the restore view on a job. */
  onRecuperar: (id: string) => void;
}

const HISTORY_LENGTH = 50;

/**
 * How many points each job kept only to restore from holds, read once per such job: its card
 * shows what was recovered rather than a copy still to come.
 */
function useRecoveredPoints(jobs: JobStatus[]): Map<string, number> {
  const [counts, setCounts] = useState(new Map<string, number>());
  const ids = jobs.filter((j) => j.restoreOnly).map((j) => j.id);
  const key = ids.join("\n");
  useEffect(() => {
    let open = true;
    for (const id of ids) {
      service.get<Point[] | null>(pointsPath(id)).then(
        (list) => open && setCounts((now) => new Map(now).set(id, (list ?? []).length)),
        () => {},  // the card then says it without a count
      );
    }
    return () => {
      open = false;
    };
  }, [key]);
  return counts;
}

/** Reads the last 50 runs again whenever a new status arrives. */
function useHistory(status: Status): { runs: RunRow[]; error: string } {
  const [runs, setRuns] = useState<RunRow[]>([]);
  const [error, setError] = useState("");
  const order = useRef(new OrderedAnswers());
  useEffect(() => {
    const ticket = order.current.next();
    service.get<RunRow[] | null>(`/v1/runs?n=${HISTORY_LENGTH}`).then(
      (list) => {
        if (!order.current.accept(ticket)) return;
        setRuns(list ?? []);
        setError("");
      },
      (e) => {
        if (order.current.accept(ticket)) setError(errorText(e));
      },
    );
  }, [status]);
  return { runs, error };
}

export function HomeView({ status, onNueva, onVer, onEditar, onRecuperar }: HomeViewProps) {
  const history = useHistory(status);
  const cancel = useActionRunner();
  const now = Date.now();
  const jobs = status.jobs ?? [];
  const lastRuns = lastRunByJob(history.runs);
  const lastGood = lastGoodRunByJob(history.runs);
  const historyComplete = history.runs.length < HISTORY_LENGTH;
  const states = jobs.map((job) => jobState(job, status.running, lastRuns.get(job.id)));
  // A service that cannot make copies is the worst state, whatever the jobs' own.
  const overall = status.problem ? "bad" : overallState(states);
  const hasJobs = jobs.length > 0;
  // Jobs kept only to restore from copy nothing: with none else, nothing is protected yet.
  const copies = jobs.some((j) => !j.restoreOnly);
  const recovered = useRecoveredPoints(jobs);

  const title = headline({
    hasJobs,
    overall,
    historyError: history.error,
    lastGood: lastGoodRun(history.runs),
    now,
    problem: status.problem,
    onlyRestoreOnly: hasJobs && !copies,
  });

  return (
    <div style={{ maxWidth: 720 }}>
      <div style={{ display: "flex", alignItems: "center", gap: 12, marginBottom: 14 }}>
        <span class={`dot ${headlineDot(overall, copies)}`} data-testid="headline-dot" style={{ width: 10, height: 10 }} />
        <h1 style={{ fontSize: 26, fontWeight: 650, lineHeight: 1.25 }}>{title}</h1>
      </div>
      {status.problem ? <AlertCard titulo="El servicio no puede hacer copias" detalle={status.problem} /> : null}
      {history.error ? (
        <AlertCard
          titulo="El servicio no pudo devolver el historial"
          detalle={`${history.error}. Tus copias pueden estar perfectamente: lo que falla es la lectura del historial, no la protección. No se puede confirmar el estado hasta que se resuelva.`}
        />
      ) : null}
      {cancel.error ? <AlertCard titulo="No se pudo cancelar la copia" detalle={cancel.error} /> : null}
      <p style={{ color: "var(--ds-text-2)", marginBottom: 22 }}>
        {hasJobs
          ? "Las copias se cifran en este equipo y los destinos inmutables no permiten borrarlas — ni a un atacante."
          : "Crea tu primera copia: eliges qué, cuándo y dónde, y Velatra se encarga cada día."}
      </p>
      {hasJobs ? (
        <div style={{ display: "flex", flexDirection: "column", gap: 10 }}>
          {jobs.map((job, i) => (
            <Fragment key={job.id}>
              <JobCard
                job={job}
                state={states[i]}
                status={status}
                lastRun={lastRuns.get(job.id)}
                lastGood={lastGood.get(job.id)}
                historyComplete={historyComplete}
                historyError={history.error}
                now={now}
                onCancel={() => void cancel.ejecutar(() => service.post(`/v1/jobs/${encodeSegment(job.id)}/cancel`))}
                onVer={onVer}
                onEditar={() => onEditar(job.id)}
                recoveredPoints={recovered.get(job.id)}
                onRecuperar={() => onRecuperar(job.id)}
              />
              <NewDiskOffer jobId={job.id} lastRun={lastRuns.get(job.id)} />
            </Fragment>
          ))}
        </div>
      ) : (
        <button type="button" class="primary big" onClick={onNueva}>
          Nueva copia de seguridad
        </button>
      )}
    </div>
  );
}

interface JobCardProps {
  job: JobStatus;
  state: JobState;
  status: Status;
  lastRun: RunRow | undefined;
  lastGood: RunRow | undefined;
  historyComplete: boolean;
  historyError: string;
  now: number;
  onCancel: () => void;
  onVer: () => void;
  onEditar: () => void;
  recoveredPoints: number | undefined;
  onRecuperar: () => void;
}

function JobCard(props: JobCardProps) {
  const { job, state, status, lastRun, onCancel, onVer, onEditar } = props;
  if (job.restoreOnly && !job.configError) return <RestoreOnlyCard {...props} />;
  const line = jobLine({ ...props, progress: status.progress?.[job.id] });
  const failed = state === "bad" && lastRun?.status === "error";
  const note = uploadNote(state, lastRun);
  return (
    <div class="card" data-job={job.id} style={{ display: "flex", alignItems: "center", gap: 12, padding: "14px 16px" }}>
      <span class={`dot ${state}`} />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontWeight: 600 }}>{job.id}</div>
        <div style={{ fontSize: 12, color: jobLineIsBad(job, state, lastRun) ? "var(--ds-bad)" : "var(--ds-text-3)" }}>{line}</div>
      </div>
      {state === "busy" ? (
        <button
          type="button"
          class="ghost"
          style={{ fontSize: 12, color: "var(--ds-bad)" }}
          title="Se detiene en el siguiente bloque; lo copiado se conserva y la próxima ejecución reanuda donde iba"
          onClick={onCancel}
        >
          cancelar
        </button>
      ) : null}
      {state === "warn" ? (
        <button type="button" class="ghost" onClick={onVer}>
          ver avisos
        </button>
      ) : null}
      {failed ? (
        <button type="button" class="ghost" onClick={onVer}>
          qué pasó
        </button>
      ) : null}
      {note ? (
        <span class="num" style={{ fontSize: 12, color: "var(--ds-text-2)", whiteSpace: "nowrap" }}>
          {note}
        </span>
      ) : null}
      <button
        type="button"
        class="ghost"
        title="Cambiar carpeta, horario, exclusiones o destinos; aplica en la próxima ejecución"
        onClick={onEditar}
      >
        editar
      </button>
    </div>
  );
}

/** A job made from a destination to restore from: its points, and the step to copy this computer from now on. */
function RestoreOnlyCard({ job, recoveredPoints, onRecuperar, onEditar }: JobCardProps) {
  return (
    <div class="card" data-job={job.id} style={{ display: "flex", alignItems: "center", gap: 12, padding: "14px 16px" }}>
      <span class="dot idle" />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontWeight: 600 }}>{job.id}</div>
        <div style={{ fontSize: 12, color: "var(--ds-text-3)" }}>{restoreOnlyLine(recoveredPoints)}</div>
      </div>
      <button type="button" class="ghost" onClick={onRecuperar}>
        restaurar
      </button>
      <button type="button" class="primary" title="Elige la carpeta que esta copia guardará a partir de ahora" onClick={onEditar}>
        elegir qué copiar
      </button>
    </div>
  );
}
