/** How updates are installed: on their own, or when the user says so. */
export type UpdateMode = "auto" | "avisar";

/** The page's only persistent setting. */
export const MODE_KEY = "velatra.update.modo";

/** The stored mode; a missing or unknown value (or storage out of reach) reads as "auto". */
export function readMode(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): UpdateMode {
  try {
    return storage?.getItem(MODE_KEY) === "avisar" ? "avisar" : "auto";
  } catch {
    return "auto";
  }
}

export function writeMode(mode: UpdateMode, storage: Pick<Storage, "setItem"> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(MODE_KEY, mode);
  } catch {
    // Storage refused (full or disabled): the choice lasts for this page only.
  }
}
