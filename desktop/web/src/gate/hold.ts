import { createContext } from "preact";
import { useContext } from "preact/hooks";

/**
 * Keeps the open key screen on view whatever the service reports, until the returned release
 * is called or the screen reports done (see StatusPoller.holdKeyScreen). Outside the gate it
 * holds nothing.
 */
export const KeyScreenHold = createContext<() => () => void>(() => () => {});

export const useKeyScreenHold = () => useContext(KeyScreenHold);
