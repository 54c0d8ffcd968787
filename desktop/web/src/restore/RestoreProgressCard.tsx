import { FailureText } from "../components/FailureText";
import type { RestoreState } from "../service/types";
import {
  damagedFiles,
  type DamagedFiles,
  restoreCounts,
  restoreDoneChip,
  restoreEndCard,
  restoreShortfalls,
  unansweredFiles,
} from "./rules";

export interface RestoreProgressCardProps {
  r: RestoreState;
  onCancel: () => void;
}

/** The last or current restore of a job: progress with "cancelar", the done chip, or the end card. */
export function RestoreProgressCard({ r, onCancel }: RestoreProgressCardProps) {
  if (r.status === "running") {
    return (
      <div class="card" data-testid="restore-progress" style={{ display: "flex", alignItems: "center", gap: 12, padding: "14px 16px", marginBottom: 16 }}>
        <span class="dot busy" />
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ fontSize: 13, fontWeight: 600 }}>Restaurando en {r.out}…</div>
          <div class="num" style={{ fontSize: 12, color: "var(--ds-text-2)" }}>
            {restoreCounts(r)}
          </div>
        </div>
        <button
          type="button"
          class="ghost"
          style={{ color: "var(--ds-bad)" }}
          title="Se detiene en cuanto puede; lo ya restaurado se queda en el destino"
          onClick={onCancel}
        >
          cancelar
        </button>
      </div>
    );
  }
  if (r.status === "ok") {
    return (
      <div data-testid="restore-progress" style={{ marginBottom: 16 }}>
        <span class="chip ok">{restoreDoneChip(r)}</span>
        <Shortfalls r={r} />
      </div>
    );
  }
  const end = restoreEndCard(r);
  const colour = `var(--ds-${end.tone})`;
  return (
    <div class="card" data-testid="restore-progress" style={{ padding: "12px 16px", marginBottom: 16, borderColor: colour }}>
      <div style={{ fontSize: 13, fontWeight: 600, color: colour }}>{end.title}</div>
      <div style={{ marginTop: 4 }}>
        <FailureText text={r.error ?? ""} colour="var(--ds-text-2)" />
        {end.tail ? <div style={{ fontSize: 12, color: "var(--ds-text-2)" }}>{end.tail}</div> : null}
      </div>
      <Shortfalls r={r} />
    </div>
  );
}

/** The entries and attributes the restore did not give back, one line each; nothing when none. */
function Shortfalls({ r }: { r: RestoreState }) {
  const lines = restoreShortfalls(r);
  return (
    <>
      {r.notice ? (
        <p data-testid="restore-notice" style={{ fontSize: 12, color: "var(--ds-warn)", margin: "6px 0 0" }}>
          {r.notice}
        </p>
      ) : null}
      <LeftOutList list={damagedFiles(r)} testId="not-restored" />
      <LeftOutList list={unansweredFiles(r)} testId="not-answered" />
      {lines.length > 0 ? (
        <ul data-testid="restore-shortfalls" style={{ fontSize: 12, color: "var(--ds-warn)", margin: "6px 0 0", paddingLeft: 18 }}>
          {lines.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      ) : null}
    </>
  );
}

/** Files left out, each with the chunk that failed, in a box that scrolls when they are many. */
function LeftOutList({ list, testId }: { list: DamagedFiles | null; testId: string }) {
  if (list === null) return null;
  return (
    <div data-testid={testId} style={{ marginTop: 10 }}>
      <div style={{ fontSize: 12, fontWeight: 600 }}>{list.heading}</div>
      <ul style={{ listStyle: "none", margin: "4px 0 0", padding: 0, maxHeight: 180, overflowY: "auto" }}>
        {list.files.map((f) => (
          <li key={f.path} style={{ padding: "3px 0" }}>
            <div class="num" style={{ fontSize: 12, overflowWrap: "anywhere" }}>
              {f.path}
            </div>
            {f.detail ? <div style={{ fontSize: 11, color: "var(--ds-text-2)", overflowWrap: "anywhere" }}>{f.detail}</div> : null}
          </li>
        ))}
      </ul>
      {list.more ? <div style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 4 }}>{list.more}</div> : null}
    </div>
  );
}
