import { formatLongDate } from "../lib/format";
import { RecoveryKeyText } from "./RecoveryKeyText";

const GREY = "#555";

/** The printed sheet with the recovery key: invisible on screen, the only thing on paper. */
export function RecoveryKit({ recovery, machineId }: { recovery: string; machineId: string }) {
  return (
    <div class="print-kit" style={{ textAlign: "left" }}>
      <h1 style={{ fontSize: 22 }}>Velatra — Kit de recuperación</h1>
      <p style={{ fontSize: 12, color: GREY }}>
        Generado el {formatLongDate(new Date())}. Guarda esta hoja aparte del ordenador.
      </p>
      <div
        style={{
          border: "2px solid #000",
          borderRadius: 8,
          padding: "18px 20px",
          margin: "24px 0",
          textAlign: "center",
        }}
      >
        <div style={{ fontSize: 11, letterSpacing: "0.1em" }}>CLAVE DE RECUPERACIÓN</div>
        <div style={{ fontFamily: "var(--ds-mono)", fontSize: 18, letterSpacing: "0.06em" }}>
          <RecoveryKeyText recovery={recovery} />
        </div>
      </div>
      <p style={{ fontSize: 12 }}>
        <b>Identidad del equipo:</b> <span style={{ fontFamily: "var(--ds-mono)", fontSize: 12 }}>{machineId}</span>
      </p>
      <h2 style={{ fontSize: 14, marginTop: 20 }}>Si algún día lo necesitas</h2>
      <ol style={{ fontSize: 12, lineHeight: 1.7 }}>
        <li>Instala Velatra en el equipo (nuevo o reparado).</li>
        <li>
          En la primera pantalla, elige «Recuperar mis copias con la clave de recuperación», indica uno de tus destinos
          y escribe esta clave tal cual (los guiones dan igual). Si Velatra pide desbloquear, escríbela allí.
        </li>
        <li>Con cualquiera de tus destinos accesible, podrás restaurarlo todo.</li>
      </ol>
      <p style={{ fontSize: 11, color: GREY, marginTop: 20 }}>
        Esta clave abre tus copias cifradas: quien tenga la hoja y un destino puede leerlas. Trátala como las llaves
        de casa. TolvenWorks no guarda ninguna copia.
      </p>
    </div>
  );
}
