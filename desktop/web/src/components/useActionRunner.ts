import { useCallback, useState } from "preact/hooks";
import { errorText } from "../lib/format";

export interface ActionRunner {
  error: string;
  ocupado: boolean;
  ejecutar: (action: () => Promise<unknown>) => Promise<void>;
  limpiar: () => void;
}

/** Runs one action at a time for a view, keeping its busy flag and its last error. */
export function useActionRunner(): ActionRunner {
  const [error, setError] = useState("");
  const [ocupado, setOcupado] = useState(false);

  const ejecutar = useCallback(async (action: () => Promise<unknown>) => {
    setOcupado(true);
    setError("");
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setOcupado(false);
    }
  }, []);

  const limpiar = useCallback(() => setError(""), []);
  return { error, ocupado, ejecutar, limpiar };
}
