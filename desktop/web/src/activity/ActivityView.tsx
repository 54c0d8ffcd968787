import { useEffect, useRef, useState } from "preact/hooks";
import { AlertCard } from "../components/AlertCard";
import { FailureText } from "../components/FailureText";
import { errorText } from "../lib/format";
import { OrderedAnswers } from "../lib/ordered";
import { runRelativeTime } from "../home/rules";
import { service } from "../service/client";
import type { RunRow } from "../service/types";
import {
  countsLine,
  degradedLines,
  destinationWarningLines,
  interruptedLine,
  runChips,
  scrubErrorLine,
  skippedLine,
  skippedPaths,
} from "./rules";

export const ACTIVITY_INTERVAL_MS = 3000;

/** The last 100 runs, read at once and then every three seconds while shown. */
function useRuns(): { runs: RunRow[]; error: string } {
  const [runs, setRuns] = useState<RunRow[]>([]);
  const [error, setError] = useState("");
  const order = useRef(new OrderedAnswers());
  useEffect(() => {
    let alive = true;
    const read = () => {
      const ticket = order.current.next();
      service.get<RunRow[] | null>("/v1/runs?n=100").then(
        (list) => {
          if (!alive || !order.current.accept(ticket)) return;
          setRuns(list ?? []);
          setError("");
        },
        (e) => {
          if (alive && order.current.accept(ticket)) setError(errorText(e));
        },
      );
    };
    read();
    const timer = setInterval(read, ACTIVITY_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  return { runs, error };
}

export function ActivityView() {
  const { runs, error } = useRuns();
  const now = Date.now();
  if (runs.length === 0 && !error) return <p style={{ color: "var(--ds-text-2)" }}>Aún no hay actividad.</p>;
  return (
    <div style={{ maxWidth: 760 }}>
      <h1 style={{ fontSize: 20, fontWeight: 650, marginBottom: 16 }}>Actividad</h1>
      {error ? (
        <AlertCard
          titulo="El servicio no pudo devolver el historial"
          detalle={`${error}. Lo que se ve aquí puede estar incompleto o desactualizado.`}
        />
      ) : null}
      <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
        {runs.map((run) => (
          <RunCard key={run.id} run={run} now={now} />
        ))}
      </div>
    </div>
  );
}

const lineStyle = { fontSize: 12, marginTop: 4 } as const;

function RunCard({ run, now }: { run: RunRow; now: number }) {
  const detail = run.detail ?? null;
  const counts = countsLine(run);
  const skipped = detail ? skippedLine(detail.skipped) : null;
  const scrubError = detail ? scrubErrorLine(detail) : null;
  const skips = detail && skipped ? skippedPaths(detail) : null;
  return (
    <div class="card" data-run={run.id} style={{ padding: "12px 16px" }}>
      <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
        <span style={{ fontWeight: 600 }}>{run.jobId}</span>
        {runChips(run).map((chip) => (
          <span key={chip.label} class={`chip ${chip.tone}`}>
            {chip.label}
          </span>
        ))}
        <span style={{ marginLeft: "auto", fontSize: 12, color: "var(--ds-text-3)" }}>{runRelativeTime(run, now)}</span>
      </div>
      {counts ? (
        <div class="num" style={{ ...lineStyle, color: "var(--ds-text-2)" }}>
          {counts}
        </div>
      ) : null}
      {skipped ? <div style={{ ...lineStyle, color: "var(--ds-warn)" }}>{skipped}</div> : null}
      {skips && skips.lines.length > 0 ? (
        <ul data-testid="skipped-paths" class="selectable" style={{ ...lineStyle, color: "var(--ds-text-2)", paddingLeft: 18, overflowWrap: "anywhere" }}>
          {skips.lines.map((line) => (
            <li key={line}>{line}</li>
          ))}
          {skips.more ? <li style={{ listStyle: "none" }}>{skips.more}</li> : null}
        </ul>
      ) : null}
      {detail && interruptedLine(detail) ? (
        <div style={{ ...lineStyle, color: "var(--ds-warn)" }}>{interruptedLine(detail)}</div>
      ) : null}
      {detail
        ? degradedLines(detail).map((line) => (
            <div key={line.title} style={lineStyle}>
              <div style={{ color: "var(--ds-bad)" }}>{line.title}</div>
              <FailureText text={line.error} />
            </div>
          ))
        : null}
      {detail
        ? destinationWarningLines(detail).map((line) => (
            <div key={line.title} style={lineStyle}>
              <div style={{ color: "var(--ds-warn)" }}>{line.title}</div>
              <FailureText text={line.error} colour="var(--ds-warn)" />
            </div>
          ))
        : null}
      {scrubError ? <div style={{ ...lineStyle, color: "var(--ds-warn)", overflowWrap: "anywhere" }}>{scrubError}</div> : null}
      {detail?.error ? (
        <div style={lineStyle}>
          <FailureText text={detail.error} />
        </div>
      ) : null}
    </div>
  );
}
