import { useState } from "preact/hooks";
import { AlertCard } from "../components/AlertCard";
import { useActionRunner } from "../components/useActionRunner";
import { encodeSegment, service } from "../service/client";
import type { RunRow } from "../service/types";

export interface NewDiskOfferProps {
  jobId: string;
  /** The job's newest run: it names the folder destinations it could not recognise. */
  lastRun: RunRow | undefined;
}

/**
 * A disk the service cannot tell from an unplugged one (a new drive, a replaced one) stops the
 * job's copies there until the user says it is new: then its next copy starts there, at once.
 */
export function NewDiskOffer({ jobId, lastRun }: NewDiskOfferProps) {
  const action = useActionRunner();
  const [taken, setTaken] = useState<readonly string[]>([]);
  const pending = (lastRun?.detail?.unrecognized ?? []).filter((d) => !taken.includes(d));
  if (pending.length === 0 && !action.error) return null;
  const job = encodeSegment(jobId);
  const takeAsNew = (destination: string) =>
    action.ejecutar(async () => {
      await service.post(`/v1/jobs/${job}/new-disk`, { destination });
      setTaken((t) => [...t, destination]);
      await service.post(`/v1/jobs/${job}/run`);
    });
  return (
    <div data-new-disk={jobId}>
      {pending.map((destination) => (
        <div
          key={destination}
          class="card"
          style={{ display: "flex", alignItems: "center", gap: 12, padding: "10px 16px", borderColor: "var(--ds-warn)" }}
        >
          <div style={{ flex: 1, minWidth: 0, fontSize: 12, color: "var(--ds-text-2)", overflowWrap: "anywhere" }}>
            En el destino {destination} no está el disco de esta copia. Si está desconectado, conéctalo; si lo has
            cambiado por un disco nuevo, Velatra puede empezar en él una copia completa.
          </div>
          <button type="button" disabled={action.ocupado} onClick={() => void takeAsNew(destination)}>
            es un disco nuevo: empezar una copia aquí
          </button>
        </div>
      ))}
      {action.error ? <AlertCard titulo="No se pudo empezar la copia en el disco nuevo" detalle={action.error} /> : null}
    </div>
  );
}
