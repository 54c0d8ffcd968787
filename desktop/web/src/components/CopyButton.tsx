import { useEffect, useRef, useState } from "preact/hooks";
import { native } from "../native/native";

const COPIED_MS = 1500;

export function CopyButton({ texto, ghost = false }: { texto: string; ghost?: boolean }) {
  const [copiado, setCopiado] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const copiar = async () => {
    try {
      await native.writeClipboardText(texto);
    } catch {
      // Nothing was copied: leave the label as it is, the text stays on screen.
      return;
    }
    setCopiado(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopiado(false), COPIED_MS);
  };

  return (
    <button type="button" class={ghost ? "ghost" : undefined} style={{ fontSize: 12, whiteSpace: "nowrap" }} onClick={copiar}>
      {copiado ? "Copiado ✓" : "Copiar"}
    </button>
  );
}
