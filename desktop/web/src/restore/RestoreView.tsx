import { useEffect, useRef, useState } from "preact/hooks";
import { AlertCard } from "../components/AlertCard";
import { FailureText } from "../components/FailureText";
import { FolderSign } from "../components/icons";
import { Modal } from "../components/Modal";
import { useActionRunner } from "../components/useActionRunner";
import { errorText, formatDateTime, formatLocalMinute, formatRelativeTime, formatSize } from "../lib/format";
import { OrderedAnswers } from "../lib/ordered";
import { native } from "../native/native";
import { service } from "../service/client";
import type { Status } from "../service/types";
import { RestoreProgressCard } from "./RestoreProgressCard";
import {
  browsePath,
  cancelRestorePath,
  childPath,
  parentPath,
  pointCounts,
  pointPlaces,
  pointsPath,
  replaceQuestion,
  restoreButtonLabel,
  shownPath,
} from "./rules";
import type { BrowseEntry, Point, RestoreCheck, StartRestoreRequest } from "./types";

export const PICKER_TITLE = "¿Dónde restauro?";

/** Job, point and folder choice, and the restore of everything or one folder into a picked folder. */
export function RestoreView({ status, initialJob = "" }: { status: Status; initialJob?: string }) {
  const jobs = status.jobs ?? [];
  const [chosenJob, setChosenJob] = useState(initialJob);
  // A job that has left the status counts as not chosen, so the first listed one takes its place.
  const job = jobs.some((j) => j.id === chosenJob) ? chosenJob : (jobs[0]?.id ?? "");
  const [points, setPoints] = useState<Point[] | null>(null);
  const [point, setPoint] = useState<Point | null>(null);
  const [path, setPath] = useState("");
  const [entries, setEntries] = useState<BrowseEntry[]>([]);
  const [error, setError] = useState("");
  // A restore that would replace files in the folder picked, waiting for the user's choice.
  const [asking, setAsking] = useState<{ request: StartRestoreRequest; check: RestoreCheck } | null>(null);
  const cancel = useActionRunner();
  const pointsOrder = useRef(new OrderedAnswers());
  const entriesOrder = useRef(new OrderedAnswers());

  useEffect(() => {
    setPoints(null);
    setPoint(null);
    setPath("");
    setEntries([]);
    if (job === "") return;
    const ticket = pointsOrder.current.next();
    // Entries still on their way belong to the job left behind.
    entriesOrder.current.accept(entriesOrder.current.next());
    service.get<Point[] | null>(pointsPath(job)).then(
      (list) => {
        if (pointsOrder.current.accept(ticket)) setPoints(list ?? []);
      },
      (e) => {
        if (pointsOrder.current.accept(ticket)) setError(errorText(e));
      },
    );
  }, [job]);

  const open = (p: Point, dir: string) => {
    setPoint(p);
    setPath(dir);
    const ticket = entriesOrder.current.next();
    service.get<BrowseEntry[] | null>(browsePath(job, p.key, dir)).then(
      (list) => {
        if (entriesOrder.current.accept(ticket)) setEntries(list ?? []);
      },
      (e) => {
        if (entriesOrder.current.accept(ticket)) setError(errorText(e));
      },
    );
  };

  const start = async (request: StartRestoreRequest) => {
    setAsking(null);
    try {
      await service.post("/v1/restore", request);
    } catch (e) {
      setError(errorText(e));
    }
  };

  // A restore writes each file over whatever has its name in the folder picked: when that folder
  // already holds some, the user chooses between a new folder beside it and replacing them.
  const restore = async () => {
    try {
      const out = await native.pickFolder(PICKER_TITLE);
      if (out === null || point === null) return;
      const request: StartRestoreRequest = { job, point: point.key, folder: path, out };
      const check = await service.post<RestoreCheck>("/v1/restore/check", request);
      if (check.existing > 0 && check.fresh) setAsking({ request, check });
      else await start(request);
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (jobs.length === 0) {
    return <p style={{ color: "var(--ds-text-2)" }}>Todavía no hay copias de las que recuperar.</p>;
  }
  const current = status.restores?.[job];
  const now = Date.now();

  return (
    <div style={{ maxWidth: 760 }}>
      <h1 style={{ fontSize: 20, fontWeight: 650, marginBottom: 16 }}>Recuperar</h1>
      {jobs.length > 1 ? (
        <div style={{ maxWidth: 260, marginBottom: 16 }}>
          <label for="restore-job">Copia</label>
          <select id="restore-job" value={job} onChange={(e) => setChosenJob(e.currentTarget.value)}>
            {jobs.map((j) => (
              <option key={j.id} value={j.id}>
                {j.id}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      {error ? (
        <div role="status" data-testid="restore-error" style={{ marginBottom: 12 }}>
          <FailureText text={error} />
        </div>
      ) : null}
      {cancel.error ? <AlertCard titulo="No se pudo cancelar la restauración" detalle={cancel.error} /> : null}
      {current ? (
        <RestoreProgressCard r={current} onCancel={() => void cancel.ejecutar(() => service.post(cancelRestorePath(job)))} />
      ) : null}
      <div style={{ display: "flex", gap: 20, alignItems: "flex-start" }}>
        <PointsColumn points={points} selected={point?.key ?? null} now={now} onChoose={(p) => open(p, "")} />
        {point ? (
          <FolderCard
            path={path}
            entries={entries}
            onOpen={(dir) => open(point, dir)}
            onRestore={() => void restore()}
          />
        ) : null}
      </div>
      {asking ? (
        <ReplaceDialog
          check={asking.check}
          onFresh={() => void start({ ...asking.request, out: asking.check.fresh ?? asking.request.out })}
          onReplace={() => void start(asking.request)}
          onCancel={() => setAsking(null)}
        />
      ) : null}
    </div>
  );
}

interface ReplaceDialogProps {
  check: RestoreCheck;
  onFresh: () => void;
  onReplace: () => void;
  onCancel: () => void;
}

/** The question before a restore that would replace files: a new folder is the default. */
function ReplaceDialog({ check, onFresh, onReplace, onCancel }: ReplaceDialogProps) {
  const q = replaceQuestion(check);
  return (
    <Modal label={q.heading} role="alertdialog" onEscape={onCancel} cardStyle={{ width: 560 }}>
      <h2 style={{ fontSize: 17, fontWeight: 650, marginBottom: 8 }}>{q.heading}</h2>
      <p style={{ fontSize: 13, color: check.newer > 0 ? "var(--ds-warn)" : "var(--ds-text-2)" }}>{q.detail}</p>
      <ul data-testid="replaced" class="num" style={{ fontSize: 12, margin: "10px 0", paddingLeft: 18, overflowWrap: "anywhere" }}>
        {(check.names ?? []).map((name) => (
          <li key={name}>{name}</li>
        ))}
        {q.more ? <li style={{ listStyle: "none", color: "var(--ds-text-2)" }}>{q.more}</li> : null}
      </ul>
      <div style={{ display: "flex", flexDirection: "column", gap: 10, marginTop: 16 }}>
        <button type="button" class="primary big" autoFocus onClick={onFresh}>
          Restaurar en una carpeta nueva
        </button>
        <p data-testid="fresh-folder" class="selectable" style={{ fontSize: 12, color: "var(--ds-text-2)", overflowWrap: "anywhere" }}>
          {`Se crea «${check.fresh}»; lo que ya tienes no se toca.`}
        </p>
        <div style={{ display: "flex", gap: 8, justifyContent: "flex-end" }}>
          <button type="button" class="ghost" onClick={onCancel}>
            Cancelar
          </button>
          <button type="button" style={{ borderColor: "var(--ds-bad)", color: "var(--ds-bad)" }} onClick={onReplace}>
            {q.replace}
          </button>
        </div>
      </div>
    </Modal>
  );
}

interface PointsColumnProps {
  points: Point[] | null;
  selected: string | null;
  now: number;
  onChoose: (p: Point) => void;
}

function PointsColumn({ points, selected, now, onChoose }: PointsColumnProps) {
  const note = (text: string) => <p style={{ fontSize: 13, color: "var(--ds-text-2)" }}>{text}</p>;
  return (
    <div data-testid="points" style={{ width: 250, flex: "none" }}>
      {points === null ? note("Cargando puntos…") : null}
      {points !== null && points.length === 0 ? note("Esta copia aún no tiene puntos.") : null}
      {points !== null && points.length > 0 ? (
        <div style={{ display: "flex", flexDirection: "column", gap: 2, borderLeft: "2px solid var(--ds-border)" }}>
          {points.map((p) => (
            <button
              key={p.key}
              type="button"
              class="ghost"
              data-point={p.key}
              aria-pressed={p.key === selected}
              style={{
                textAlign: "left",
                padding: "6px 8px",
                borderRadius: "0 var(--ds-radius-m) var(--ds-radius-m) 0",
                ...(p.key === selected ? { background: "var(--ds-surface-2)", color: "var(--ds-text)" } : {}),
              }}
              onClick={() => onChoose(p)}
            >
              {/* Two points of one day differ by their time; how long ago stands beside it. */}
              <div style={{ display: "flex", flexWrap: "wrap", alignItems: "baseline", columnGap: 6 }}>
                <span class="num" style={{ fontSize: 13, fontWeight: 600 }}>
                  {formatDateTime(p.createdAt)}
                </span>
                <span style={{ fontSize: 12 }}>{formatRelativeTime(p.createdAt, now)}</span>
              </div>
              <div class="num" style={{ fontSize: 11 }}>
                {pointCounts(p)}
              </div>
              {p.notice ? (
                <div data-testid="point-notice" style={{ fontSize: 11, color: "var(--ds-warn)" }}>
                  {p.notice}
                </div>
              ) : null}
              {pointPlaces(p, points) ? (
                <div style={{ fontSize: 11, color: "var(--ds-warn)", overflowWrap: "anywhere" }}>{pointPlaces(p, points)}</div>
              ) : null}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

interface FolderCardProps {
  path: string;
  entries: BrowseEntry[];
  onOpen: (dir: string) => void;
  onRestore: () => void;
}

function FolderCard({ path, entries, onOpen, onRestore }: FolderCardProps) {
  return (
    <div class="card" data-testid="folder" style={{ flex: 1, minWidth: 0, padding: "12px 0" }}>
      {/* In a narrow window the button goes under the path rather than squeezing it: the path is shown whole. */}
      <div style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 10, padding: "0 14px 10px" }}>
        <button type="button" class="ghost" disabled={path === ""} onClick={() => onOpen(parentPath(path))}>
          ← subir
        </button>
        <span class="num" data-testid="folder-path" style={{ flex: "1 1 8em", minWidth: "8em", overflowWrap: "anywhere", fontSize: 12 }}>
          {shownPath(path)}
        </span>
        <button type="button" class="primary" style={{ marginLeft: "auto" }} onClick={onRestore}>
          {restoreButtonLabel(path)}
        </button>
      </div>
      {entries.length === 0 ? (
        <p style={{ padding: "6px 14px", fontSize: 13, color: "var(--ds-text-2)" }}>Carpeta vacía.</p>
      ) : (
        entries.map((entry) => <EntryRow key={entry.name} entry={entry} onOpen={() => onOpen(childPath(path, entry.name))} />)
      )}
    </div>
  );
}

function EntryRow({ entry, onOpen }: { entry: BrowseEntry; onOpen: () => void }) {
  const row = { display: "flex", alignItems: "center", gap: 12, padding: "5px 14px", fontSize: 13 };
  const cells = (
    <>
      <span style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", ...(entry.isDir ? { fontWeight: 600 } : {}) }}>
        {entry.isDir ? (
          <>
            <FolderSign /> {entry.name}
          </>
        ) : (
          entry.name
        )}
      </span>
      {entry.isDir ? null : (
        <span class="num" style={{ fontSize: 12, color: "var(--ds-text-2)" }}>
          {formatSize(entry.size)}
        </span>
      )}
      <span class="num" style={{ width: 130, flex: "none", textAlign: "right", fontSize: 11, whiteSpace: "nowrap", color: "var(--ds-text-3)" }}>
        {formatLocalMinute(entry.mtime)}
      </span>
    </>
  );
  if (!entry.isDir) return <div data-entry={entry.name} style={row}>{cells}</div>;
  return (
    <div
      class="fila-carpeta"
      role="button"
      tabIndex={0}
      data-entry={entry.name}
      style={{ ...row, cursor: "pointer" }}
      onClick={onOpen}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          onOpen();
        }
      }}
    >
      {cells}
    </div>
  );
}
