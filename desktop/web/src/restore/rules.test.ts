import { describe, expect, it } from "vitest";
import type { RestoreState } from "../service/types";
import {
  browsePath,
  childPath,
  damagedFiles,
  parentPath,
  pointCounts,
  pointPlaces,
  pointsPath,
  replaceQuestion,
  restoreButtonLabel,
  restoreCounts,
  restoreDoneChip,
  restoreEndCard,
  restoreShortfalls,
  shownPath,
  unansweredFiles,
} from "./rules";
import type { Point } from "./types";

const point = (files: number, bytes: number, skipped = 0): Point => ({
  key: "m/manifests-files/1765000000",
  createdAt: "2026-12-14T10:00:00+01:00",
  files,
  bytes,
  skipped,
});

const restore = (status: string, progress: Partial<RestoreState["progress"]> = {}, error?: string): RestoreState => ({
  job: "docs",
  out: "/home/ana/recuperado",
  point: "k",
  folder: "",
  status,
  ...(error === undefined ? {} : { error }),
  started: "2026-12-14T11:00:00+01:00",
  finished: "0001-01-01T00:00:00Z",
  progress: { filesDone: 0, filesTotal: 0, bytesDone: 0, bytesTotal: 0, ...progress },
});

describe("folder paths", () => {
  it("go down by name and up by the last name, and show with a leading slash", () => {
    const docs = childPath("", "docs");
    const year = childPath(docs, "2024");
    expect([docs, year]).toEqual(["docs", "docs/2024"]);
    expect(shownPath(year)).toBe("/docs/2024");
    expect(parentPath(year)).toBe("docs");
    expect(parentPath(docs)).toBe("");
    expect(shownPath(parentPath(docs))).toBe("/");
  });

  it("name the restore by where it stands", () => {
    expect(restoreButtonLabel("")).toBe("Restaurar todo…");
    expect(restoreButtonLabel("docs")).toBe("Restaurar esta carpeta…");
  });

  it("percent-encode every query value", () => {
    expect(pointsPath("mis docs")).toBe("/v1/points?job=mis%20docs");
    expect(browsePath("año", "m/manifests-files/1", "a&b/c")).toBe(
      "/v1/browse?job=a%C3%B1o&point=m%2Fmanifests-files%2F1&dir=a%26b%2Fc",
    );
  });
});

describe("pointCounts", () => {
  it.each([
    [point(1234, 1_500_000), "1234 elementos · 1,5 MB"],
    [point(1234, 1_500_000, 3), "1234 elementos · 1,5 MB · 3 saltados"],
    [point(1, 300_000_000, 1), "1 elemento · 300 MB · 1 saltado"],
    [point(12345, 0), "12.345 elementos · 0 B"],
  ])("%#", (p, text) => {
    expect(pointCounts(p)).toBe(text);
  });
});

describe("pointPlaces", () => {
  const at = (...destinations: string[]): Point => ({ ...point(1, 1), destinations });
  it.each([
    // Every point on every destination, or a service that does not say: nothing to tell.
    [at("usb", "nube"), [at("usb", "nube"), at("usb", "nube")], ""],
    [point(1, 1), [point(1, 1)], ""],
    [at("nube"), [at("nube"), at("nube")], ""],
    // A point that one destination of the listing lacks.
    [at("nube"), [at("usb", "nube"), at("nube")], "solo en nube"],
    [at("usb", "nube"), [at("usb", "nube", "disco"), at("usb", "nube")], "solo en usb, nube"],
    // A destination no check has read yet holds the point as far as the listing knows.
    [{ ...at("usb"), unverified: ["nube"] }, [at("usb", "nube"), { ...at(), unverified: ["usb", "nube"] }], ""],
    [{ ...at(), unverified: ["nube"] }, [at("usb", "nube"), { ...at(), unverified: ["nube"] }], "solo en nube"],
  ])("%#", (p, all, text) => {
    expect(pointPlaces(p, all)).toBe(text);
  });
});

describe("restoreCounts", () => {
  it.each([
    // The file total counts folders and links too, so it is never set against the files written.
    [{ filesDone: 12, filesTotal: 40, bytesDone: 500, bytesTotal: 2000 }, "12 ficheros · 500 B de 2 kB · 25 %"],
    [{ filesDone: 12, filesTotal: 40, bytesDone: 512, bytesTotal: 0 }, "12 ficheros · 512 B"],
    [{ filesDone: 1, filesTotal: 0, bytesDone: 500, bytesTotal: 2000 }, "1 fichero · 500 B de 2 kB · 25 %"],
    [{ filesDone: 0, filesTotal: 0, bytesDone: 0, bytesTotal: 0 }, "0 ficheros · 0 B"],
    [{ filesDone: 12345, filesTotal: 23456, bytesDone: 2_000_000, bytesTotal: 3_000_000 }, "12.345 ficheros · 2 MB de 3 MB · 67 %"],
    // A total that grew stale must not show more than all of it.
    [{ filesDone: 5, filesTotal: 4, bytesDone: 3000, bytesTotal: 2000 }, "5 ficheros · 3 kB de 2 kB · 100 %"],
  ])("%#", (progress, text) => {
    expect(restoreCounts(restore("running", progress))).toBe(text);
  });
});

describe("restore end", () => {
  it("names the folder and the files of a finished restore", () => {
    expect(restoreDoneChip(restore("ok", { filesDone: 12345 }))).toBe(
      "Restauración terminada en /home/ana/recuperado · 12.345 ficheros",
    );
  });

  it("shows a cancelled restore's text alone, and warns that a failed one left an incomplete folder", () => {
    expect(restoreEndCard(restore("cancelled", {}, "cancelada; lo restaurado hasta ahora se queda en el destino"))).toEqual({
      tone: "warn",
      title: "Restauración cancelada",
      tail: "",
    });
    expect(restoreEndCard(restore("error", {}, "manifiesto k: store: objeto no encontrado"))).toEqual({
      tone: "bad",
      title: "La restauración NO se completó",
      tail: "Lo que haya en el destino está incompleto: vuelve a lanzarla.",
    });
    expect(restoreEndCard(restore("rara", {}, "x")).tone).toBe("bad");
  });

  it("says that everything else came back when only unreadable files ended the restore", () => {
    const onlyThose = "Todo lo demás se restauró; volver a lanzarla no recupera los ficheros de la lista.";
    const incomplete = "Lo que haya en el destino está incompleto: vuelve a lanzarla.";
    for (const [error, tail] of [
      ["restore: 1 fichero no se pudo restaurar porque sus datos no se pueden leer de ningún destino (el primero: x)", onlyThose],
      ["restore: 3 ficheros no se pudieron restaurar porque sus datos no se pueden leer de ningún destino (el primero: x)", onlyThose],
      // Another failure stopped it: what came after was never written.
      ["open out/b: Permission denied", incomplete],
    ]) {
      expect(restoreEndCard({ ...restore("error", {}, error), notRestoredCounts: { damaged: 1 } }).tail).toBe(tail);
    }
  });

  it("says to try again later when a destination did not answer for some of the files", () => {
    const later = "Todo lo demás se restauró. Un destino no respondió: vuelve a lanzarla más tarde y puede que recupere los ficheros de la lista.";
    for (const [error, counts] of [
      ["restore: 1 fichero no se pudo restaurar porque un destino no respondió mientras se leían sus datos: vuelve a intentarlo más tarde (el primero: x)", { unreachable: 1 }],
      [
        "restore: 3 ficheros no se pudieron restaurar porque sus datos no se pueden leer de ningún destino (el primero: x); 1 de ellos quizá estén enteros en un destino que no respondió: vuelve a intentarlo más tarde",
        { damaged: 2, unreachable: 1 },
      ],
    ] as const) {
      expect(restoreEndCard({ ...restore("error", {}, error), notRestoredCounts: counts }).tail).toBe(later);
    }
  });
});

describe("damagedFiles", () => {
  const a = { path: "docs/a.txt", reason: "damaged", detail: "chunk 01 de docs/a.txt: store: objeto no encontrado" };
  const b = { path: "fotos/b.jpg", reason: "damaged", detail: "descifrar chunk 02 de fotos/b.jpg: cryptobox: x" };
  const dev = { path: "dev/sda", reason: "device" };
  const heading = (n: string) => `${n} sin restaurar: sus datos no se pueden leer de ningún destino`;
  it.each([
    [undefined, [], null],
    [{ device: 1 }, [dev], null],
    [{ damaged: 1 }, [a], { heading: heading("1 fichero"), files: [a], more: "" }],
    [{ damaged: 2, device: 1 }, [dev, a, b], { heading: heading("2 ficheros"), files: [a, b], more: "" }],
    // The service names only the first ones it met.
    [{ damaged: 12345 }, [a, b], { heading: heading("12.345 ficheros"), files: [a, b], more: "y 12.343 más" }],
  ])("%#", (counts, listed, want) => {
    const r: RestoreState = { ...restore("error", {}, "x"), notRestoredCounts: counts, notRestored: listed };
    expect(damagedFiles(r)).toEqual(want);
  });

  it("leaves the damaged and unanswered files out of the one-line shortfalls", () => {
    const r: RestoreState = {
      ...restore("error", {}, "x"),
      notRestoredCounts: { damaged: 2, device: 1, unreachable: 1 },
      notRestored: [dev, a, b, { ...a, path: "docs/c.txt", reason: "unreachable" }],
    };
    expect(restoreShortfalls(r)).toEqual(["1 sin restaurar · dispositivos: nunca se crean"]);
  });

  it("lists apart the files a destination did not answer for, with their own advice", () => {
    const c = { path: "docs/c.txt", reason: "unreachable", detail: "chunk 03 de docs/c.txt: store: objeto no encontrado (otro destino no respondió: x)" };
    const r: RestoreState = { ...restore("error", {}, "x"), notRestoredCounts: { damaged: 1, unreachable: 1 }, notRestored: [a, c] };
    expect(damagedFiles(r)).toEqual({ heading: heading("1 fichero"), files: [a], more: "" });
    expect(unansweredFiles(r)).toEqual({
      heading: "1 fichero sin restaurar: un destino no respondió; vuelve a intentarlo más tarde",
      files: [c],
      more: "",
    });
    expect(unansweredFiles({ ...r, notRestoredCounts: { damaged: 1 } })).toBeNull();
  });
});

describe("what a restore did not give back", () => {
  it("is one line per reason of the entries left out and per attribute, nothing when all came back", () => {
    expect(restoreShortfalls(restore("ok"))).toEqual([]);
    const r: RestoreState = {
      ...restore("ok"),
      notRestored: [
        { path: "dev/null", reason: "device" },
        { path: "dev/sda", reason: "device" },
      ],
      notRestoredCounts: { device: 2 },
      attrsNotRestored: [
        { attr: "security.capability", reason: "needs-root", count: 1, first: "bin/ping" },
        { attr: "owner", reason: "needs-root", count: 1234, first: "etc/shadow" },
        { attr: "user.x", reason: "something new", count: 1, first: "a" },
      ],
    };
    expect(restoreShortfalls(r)).toEqual([
      "2 sin restaurar · dispositivos: nunca se crean",
      "security.capability sin restaurar en bin/ping · hace falta restaurar como root",
      "owner sin restaurar en 1234 (etc/shadow…) · hace falta restaurar como root",
      "user.x sin restaurar en a · something new",
    ]);
  });
});

describe("replaceQuestion", () => {
  const check = (existing: number, newer: number, names: string[] | null) => ({ existing, newer, names, fresh: "/x" });
  it.each([
    [
      check(4, 1, ["Documentos/compra.txt", "Documentos/a.txt", "Documentos/b.txt", "Documentos/c.txt"]),
      {
        heading: "La carpeta elegida ya tiene 4 de los ficheros que vas a restaurar",
        detail: "1 de ellos ha cambiado después de esta copia: si lo sustituyes, esos cambios se pierden.",
        more: "",
        replace: "Sustituir los 4 ficheros",
      },
    ],
    [
      check(12_345, 3, ["a", "b", "c", "d", "e"]),
      {
        heading: "La carpeta elegida ya tiene 12.345 de los ficheros que vas a restaurar",
        detail: "3 de ellos han cambiado después de esta copia: si los sustituyes, esos cambios se pierden.",
        more: "y 12.340 más",
        replace: "Sustituir los 12.345 ficheros",
      },
    ],
    [
      check(1, 1, ["notas.txt"]),
      {
        heading: "La carpeta elegida ya tiene 1 de los ficheros que vas a restaurar",
        detail: "Ha cambiado después de esta copia: si lo sustituyes, esos cambios se pierden.",
        more: "",
        replace: "Sustituir el fichero",
      },
    ],
    [check(2, 2, ["a", "b"]), { detail: "Todos han cambiado después de esta copia: si los sustituyes, esos cambios se pierden." }],
    [check(1, 0, ["a"]), { detail: "No ha cambiado después de esta copia." }],
    [check(3, 0, null), { detail: "Ninguno ha cambiado después de esta copia.", more: "y 3 más" }],
  ])("%#", (c, want) => {
    expect(replaceQuestion(c)).toMatchObject(want);
  });
});
