import { describe, expect, it } from "vitest";
import type { RunRow } from "../service/types";
import {
  countsLine,
  degradedLines,
  destinationWarningLines,
  runChips,
  scrubErrorLine,
  skippedLine,
  skippedPaths,
  interruptedLine,
  statusChip,
} from "./rules";

const row = (status: string, detail?: RunRow["detail"]): RunRow => ({
  id: 7,
  jobId: "docs",
  started: "2026-06-15T10:00:00Z",
  finished: "2026-06-15T11:00:00Z",
  status,
  detail,
});

describe("statusChip", () => {
  it.each([
    ["ok", "ok", "correcta"],
    ["partial", "warn", "con avisos"],
    ["running", "brand", "en curso"],
    ["cancelled", "warn", "cancelada"],
    ["error", "bad", "fallida"],
    ["rara", "bad", "fallida"],
  ])("%s -> %s %s", (status, tone, label) => {
    expect(statusChip(status)).toEqual({ tone, label });
  });
});

describe("runChips", () => {
  it.each<[string, RunRow, string[]]>([
    ["plain", row("ok", { files: 1 }), ["correcta"]],
    ["resumed", row("ok", { resumed: true }), ["correcta", "reanudada"]],
    ["verified, whatever the scrub found", row("partial", { scrub: { problems: [{ key: "k" }] } }), ["con avisos", "verificada"]],
    ["resumed and verified", row("ok", { resumed: true, scrub: {} }), ["correcta", "reanudada", "verificada"]],
    ["scrub null is no scrub", row("ok", { scrub: null }), ["correcta"]],
    ["no detail", row("running"), ["en curso"]],
  ])("%s", (_name, r, labels) => {
    expect(runChips(r).map((c) => c.label)).toEqual(labels);
  });
});

describe("countsLine", () => {
  it.each<[string, RunRow, string | null]>([
    ["Spanish counts", row("ok", { files: 12345, filesReused: 1234, bytesUploaded: 1500 }), "12.345 elementos (1234 ficheros sin cambios) · 1,5 kB subidos"],
    ["uploaded absent reads 0", row("ok", { files: 3, filesReused: 3 }), "3 elementos (3 ficheros sin cambios) · 0 B subidos"],
    ["one of each", row("ok", { files: 1, filesReused: 1, bytesUploaded: 1 }), "1 elemento (1 fichero sin cambios) · 1 B subidos"],
    ["running", row("running", { files: 3, filesReused: 0, bytesUploaded: 0 }), null],
    ["no detail", row("ok"), null],
    ["failed run holding only its error", row("error", { error: "destino x: sin red" }), null],
  ])("%s", (_name, r, text) => {
    expect(countsLine(r)).toBe(text);
  });
});

describe("skippedLine", () => {
  it.each([
    [{ permission: 3, busy: 1, total: 4 }, "Saltados: 3 sin permiso · 1 en uso"],
    [{ other: 2, missing: 1, permission: 0 }, "Saltados: 1 desaparecido · 2 otros"],
    [{ other: 1, missing: 2 }, "Saltados: 2 desaparecidos · 1 otro"],
    [{ total: 0, permission: 0, missing: 0, busy: 0, other: 0, unknown: 0 }, null],
    [{ unknown: 5, total: 5 }, null],
    [undefined, null],
  ])("%j -> %s", (skipped, text) => {
    expect(skippedLine(skipped)).toBe(text);
  });
});

describe("degradedLines", () => {
  it("names each destination the point did not reach with its error, and a full one as full", () => {
    expect(
      degradedLines({
        destinations: [
          { id: "usb", degraded: false },
          { id: "s3:https://x/b/", degraded: true, error: "timeout" },
          { id: "nas", degraded: true, error: "sink: write /mnt/nas/x.tmp: no space left on device" },
        ],
      }),
    ).toEqual([
      { title: "Destino s3:https://x/b/: esta copia no se guardó en él (la próxima lo intentará de nuevo):", error: "timeout" },
      {
        title: "Destino nas lleno: esta copia no se guardó en él (la próxima lo completará cuando tenga sitio):",
        error: "sink: write /mnt/nas/x.tmp: no space left on device",
      },
    ]);
    expect(degradedLines({ destinations: null })).toEqual([]);
    expect(degradedLines({})).toEqual([]);
  });
});

describe("destinationWarningLines", () => {
  it("names each destination that stayed but reported a problem, and only those", () => {
    expect(
      destinationWarningLines({
        destinations: [
          { id: "usb", degraded: false },
          { id: "s3:https://x/b/", degraded: false, error: "bloqueo sin ampliar en 1 objetos del punto" },
          { id: "nas", degraded: true, error: "timeout" },
        ],
      }),
    ).toEqual([{ title: "Destino s3:https://x/b/:", error: "bloqueo sin ampliar en 1 objetos del punto" }]);
    expect(destinationWarningLines({ destinations: null })).toEqual([]);
  });
});

describe("scrubErrorLine", () => {
  it("explains that the copy was made but not verified", () => {
    expect(scrubErrorLine({ scrubError: "sin acceso" })).toBe(
      "No se pudo verificar esta copia: sin acceso. La copia se hizo; lo que no se ha podido comprobar es que se restaure.",
    );
    expect(scrubErrorLine({})).toBeNull();
    expect(scrubErrorLine({ scrubError: "" })).toBeNull();
  });
});

describe("skippedPaths", () => {
  it("names each path with why, and counts those not named", () => {
    expect(
      skippedPaths({
        skipped: { total: 25, permission: 1, other: 24 },
        skippedPaths: [
          { path: ".", reason: "missing" },
          { path: "media/usb", reason: "other", err: "punto de montaje de otro sistema de archivos: no se respalda" },
          { path: "privado", reason: "permission" },
          { path: "tubo", reason: "other" },
          { path: "a.db", reason: "busy" },
        ],
      }),
    ).toEqual({
      lines: [
        "la carpeta de la copia — desapareció mientras se copiaba",
        "media/usb — punto de montaje de otro sistema de archivos: no se respalda",
        "privado — sin permiso para leerlo",
        "tubo — motivo desconocido",
        "a.db — en uso por otro programa",
      ],
      more: "y 20 más",
    });
  });

  it("says nothing for a run that skipped nothing or did not name them", () => {
    expect(skippedPaths({ skipped: { total: 0 } })).toEqual({ lines: [], more: "" });
    expect(skippedPaths({ skipped: { total: 2, other: 2 }, skippedPaths: null })).toEqual({ lines: [], more: "" });
  });
});

describe("interruptedLine", () => {
  it("is the service's text as a sentence, only for a run that was interrupted", () => {
    expect(interruptedLine({ interrupted: "la copia quedó guardada entera" })).toBe("La copia quedó guardada entera.");
    expect(interruptedLine({ status: "ok" })).toBeNull();
  });
});
