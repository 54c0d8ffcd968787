import { useCallback, useLayoutEffect, useRef, useState } from "preact/hooks";
import { FailureText } from "../../components/FailureText";
import { errorText } from "../../lib/format";
import { service } from "../../service/client";
import type { DestConfig, ProbeResult } from "../records";

/** Asks the service to write and read a test object on the destination. */
export async function probeDestination(dest: DestConfig): Promise<ProbeResult> {
  try {
    return await service.post<ProbeResult>("/v1/destinations/probe", dest);
  } catch (e) {
    return { ok: false, immutable: false, detail: errorText(e) };
  }
}

export interface ProbeState {
  probed: ProbeResult | null;
  probing: boolean;
  probe: (dest: DestConfig) => Promise<void>;
  reset: () => void;
}

/**
 * The check of one form's record. A result belongs to the record as it was
 * checked: `reset` forgets it, and an answer that arrives after a reset (the
 * record changed while it was being checked) is not shown. `onChecked` hears
 * every answer.
 */
export function useProbeState(onChecked?: (result: ProbeResult) => void): ProbeState {
  const [probed, setProbed] = useState<ProbeResult | null>(null);
  const [probing, setProbing] = useState(false);
  const generation = useRef(0);
  const listener = useRef(onChecked);
  listener.current = onChecked;

  // A reset during a check also ends the wait: the check is offered again.
  const reset = useCallback(() => {
    generation.current++;
    setProbed(null);
    setProbing(false);
  }, []);

  const probe = useCallback(async (dest: DestConfig) => {
    const mine = ++generation.current;
    setProbing(true);
    setProbed(null);
    const answer = await probeDestination(dest);
    if (generation.current === mine) {
      setProbed(answer);
      setProbing(false);
    }
    listener.current?.(answer);
  }, []);

  return { probed, probing, probe, reset };
}

/**
 * Tells `report` whether a form holds something typed or chosen, each time that changes; before
 * the change is painted, so that an Escape pressed the moment it shows already asks.
 */
export function useReportChanged(changed: boolean, report?: (changed: boolean) => void) {
  useLayoutEffect(() => {
    report?.(changed);
  }, [changed]);
}

export function probeColour(p: ProbeResult): string {
  if (p.ok && p.immutable) return "var(--ds-ok)";
  return p.ok ? "var(--ds-warn)" : "var(--ds-bad)";
}

export interface ProbeFooterProps {
  onCancel: () => void;
  probed: ProbeResult | null;
  probing: boolean;
  listo: boolean;
  onProbe: () => void;
  onAdd: () => void;
  /** Why the record cannot be added as it is (its name is taken), or "". */
  clash?: string;
  /** The label of the button that takes the checked record. */
  addLabel?: string;
}

/** The check's outcome and the form's buttons: check first, add only after a passing check. */
export function ProbeFooter({ onCancel, probed, probing, listo, onProbe, onAdd, clash = "", addLabel = "Añadir destino" }: ProbeFooterProps) {
  return (
    <div style={{ marginTop: 18 }}>
      {probed ? (
        <div role="status" style={{ fontSize: 12, color: probeColour(probed), marginBottom: 10, overflowWrap: "anywhere" }}>
          {probed.ok ? probed.detail : <FailureText text={probed.detail} />}
        </div>
      ) : null}
      {clash ? (
        <p role="alert" style={{ fontSize: 12, color: "var(--ds-bad)", marginBottom: 10 }}>
          {clash}
        </p>
      ) : null}
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 8 }}>
        <button type="button" class="ghost" onClick={onCancel}>
          Atrás
        </button>
        {probed?.ok ? (
          <button type="button" class="primary" disabled={clash !== ""} onClick={onAdd}>
            {addLabel}
          </button>
        ) : (
          <button type="button" class="primary" disabled={!listo || probing} onClick={onProbe}>
            {probing ? "Comprobando…" : "Comprobar destino"}
          </button>
        )}
      </div>
    </div>
  );
}
