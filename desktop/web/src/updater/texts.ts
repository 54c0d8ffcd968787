import type { UpdateState } from "./updater";

/** The line under the update buttons for each phase. */
export function phaseText(s: UpdateState): string {
  switch (s.fase) {
    case "sin-comprobar":
      return "Aún no se ha comprobado.";
    case "al-dia":
      return "Estás en la última versión.";
    case "disponible":
      return `Hay una versión nueva (${s.version}) lista para instalar.`;
    case "descargando":
      return `Descargando la versión ${s.version}…`;
    case "esperando-copia":
      return `La versión ${s.version} está descargada; se instalará en cuanto termine la copia en marcha.`;
    case "aplicando":
      return `Instalando la versión ${s.version}… la aplicación se reiniciará sola.`;
    case "error":
      return `No se pudo comprobar o instalar: ${s.detalle}`;
  }
}
