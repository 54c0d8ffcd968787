import { useEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { CenteredScreen } from "../components/CenteredScreen";
import { SetupScreen } from "../keys/SetupScreen";
import { UnlockScreen } from "../keys/UnlockScreen";
import { MainShell } from "../shell/MainShell";
import { chooseScreen, type PollerState, type Screen, type StatusPoller } from "../service/poller";
import { startUpdater } from "../updater/updater";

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

function DownScreen() {
  return (
    <CenteredScreen>
      <h1 style={{ fontSize: 18, marginBottom: 8, color: "var(--ds-text)" }}>El servicio de Velatra no responde</h1>
      <p style={{ maxWidth: 380 }}>
        velatrad no está en marcha o su socket no está donde se espera. Arráncalo y esta ventana se conectará sola.
      </p>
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

  const keyScreenDone = () => void poller.keyScreenDone();
  const render = (s: WorkScreen): JSX.Element | null => {
    switch (s) {
      case "setup":
        return <SetupScreen onDone={keyScreenDone} />;
      case "unlock":
        return <UnlockScreen onDone={keyScreenDone} />;
      case "main":
        return state.status ? <MainShell status={state.status} refreshNow={() => void poller.refreshNow()} /> : null;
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
