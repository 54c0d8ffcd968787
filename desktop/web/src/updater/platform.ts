import { windowLayer, type NativeLayer } from "../native/native";

// The desktop program's own update commands. The program checks its update
// address, downloads the package and verifies its signature, and writes it
// over itself; the page only decides when, and then asks for the restart.

/** An update that a check found: its version names it in every later step. */
export interface FoundUpdate {
  version: string;
}

export interface UpdatePlatform {
  /** The newer version offered, or null when there is none. */
  check(): Promise<FoundUpdate | null>;
  /** Downloads the update's package and verifies its signature. */
  download(update: FoundUpdate): Promise<void>;
  /** Puts the downloaded package in place of the program. */
  install(update: FoundUpdate): Promise<void>;
  /** Starts the desktop program afresh. */
  restart(): Promise<void>;
  /** The desktop program's own version. */
  appVersion(): Promise<string>;
}

const unreadable = () => new Error("respuesta ilegible de la ventana de Velatra");

export function nativeUpdatePlatform(layer: NativeLayer): UpdatePlatform {
  return {
    async check() {
      const reply = (await layer.invoke("update_check", {})) as { version?: unknown } | null | undefined;
      if (reply === null || reply === undefined) return null;
      if (typeof reply.version !== "string") throw unreadable();
      return { version: reply.version };
    },
    async download(update) {
      await layer.invoke("update_download", { version: update.version });
    },
    async install(update) {
      await layer.invoke("update_install", { version: update.version });
    },
    async restart() {
      await layer.invoke("process_restart", {});
    },
    async appVersion() {
      const reply = await layer.invoke("app_version", {});
      if (typeof reply !== "string") throw unreadable();
      return reply;
    },
  };
}

export const updatePlatform = nativeUpdatePlatform(windowLayer);
