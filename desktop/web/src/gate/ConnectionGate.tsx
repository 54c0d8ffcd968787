import { useEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { CenteredScreen } from "../components/CenteredScreen";
import { CopyButton } from "../components/CopyButton";
import { SetupScreen, type Landing } from "../keys/SetupScreen";
import { UnlockScreen } from "../keys/UnlockScreen";
import { MainShell } from "../shell/MainShell";
import { chooseScreen, type PollerState, type Screen, type StatusPoller } from "../service/poller";
import { startUpdater } from "../updater/updater";
import { KeyScreenHold } from "./hold";

function usePollerState(poller: StatusPoller): PollerState {
  const [state, setState] = useState(poller.current);
  useEffect(() => {
    const unsubscribe = poller.subscribe(setState);
    setState(poller.current);
    poller.start();
    return () => {
      unsubscribe();
      poller.stop();
    };
  }, [poller]);
  return state;
}

/** The command that starts the service now and at every log-in (it runs as a user service). */
export const START_SERVICE_COMMAND = "systemctl --user enable --now velatrad";

function DownScreen() {
  return (
    <CenteredScreen>
      <h1 style={{ fontSize: 18, marginBottom: 8, color: "var(--ds-text)" }}>El servicio de Velatra no responde</h1>
      <p style={{ maxWidth: 420 }}>
        El servicio que hace las copias (velatrad) no está en marcha, y mientras no lo esté no se copia nada. Para
        arrancarlo, y que arranque solo cada vez que entres en tu sesión, escribe en un terminal:
      </p>
      <div style={{ display: "flex", alignItems: "center", gap: 8, margin: "8px 0" }}>
        <code class="num selectable" style={{ padding: "6px 10px", background: "var(--ds-input)", borderRadius: "var(--ds-radius-m)", color: "var(--ds-text)" }}>
          {START_SERVICE_COMMAND}
        </code>
        <CopyButton texto={START_SERVICE_COMMAND} />
      </div>
      <p style={{ maxWidth: 420 }}>Esta ventana se conectará sola en cuanto el servicio responda.</p>
    </CenteredScreen>
  );
}

type WorkScreen = Exclude<Screen, "probing" | "down">;

/**
 * The root of the page: picks the screen from what the poller last learnt.
 * While the service does not answer, the last working screen stays mounted
 * but hidden under the "down" screen, so a passing outage does not throw away
 * what it held (above all a recovery key that is shown only once).
 */
export function ConnectionGate({ poller }: { poller: StatusPoller }) {
  const state = usePollerState(poller);
  // Updates are checked and installed whatever screen shows; only the first call starts them.
  useEffect(startUpdater, []);
  const screen = chooseScreen(state);
  const kept = useRef<WorkScreen | null>(null);
  if (screen !== "probing" && screen !== "down" && (screen !== "main" || state.status)) kept.current = screen;
  const mounted = kept.current;

  // Where the main shell opens once a key screen is done.
  const [landing, setLanding] = useState<Landing>(undefined);
  const keyScreenDone = (to?: Landing) => {
    setLanding(to);
    void poller.keyScreenDone();
  };
  const hold = () => poller.holdKeyScreen();
  const render = (s: WorkScreen): JSX.Element | null => {
    switch (s) {
      case "setup":
        return (
          <KeyScreenHold.Provider value={hold}>
            <SetupScreen onDone={keyScreenDone} />
          </KeyScreenHold.Provider>
        );
      case "unlock":
        return <UnlockScreen onDone={() => keyScreenDone()} />;
      case "main":
        return state.status ? (
          <MainShell
            status={state.status}
            refreshNow={() => void poller.refreshNow()}
            initialView={landing?.view}
            initialJob={landing?.job}
          />
        ) : null;
    }
  };

  return (
    <>
      {screen === "probing" || (screen === "main" && !state.status) ? (
        <CenteredScreen>Conectando con el servicio…</CenteredScreen>
      ) : null}
      {screen === "down" ? <DownScreen /> : null}
      {mounted ? (
        <div key={mounted} style={{ height: "100%", display: mounted === screen ? undefined : "none" }}>
          {render(mounted)}
        </div>
      ) : null}
    </>
  );
}
