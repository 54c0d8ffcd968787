import { describe, expect, it } from "vitest";
import type { Config } from "./records";
import {
  exclusionsLine,
  freeJobId,
  jobIdFromFolder,
  joinExcludes,
  mergeJobConfig,
  REGENERABLE_EXCLUDES,
  splitExcludes,
  summarizeJob,
  summaryName,
  withoutProbed,
  type JobEdits,
} from "./rules";

const edits: JobEdits = {
  root: "E:\\Nuevo",
  destinations: [{ type: "fs", path: "F:\\Copias", id: "Copias" }],
  schedule: { At: "21:00" },
  excludes: ["*.iso"],
};

describe("mergeJobConfig", () => {
  const stored: Config = {
    root: "D:\\Viejo",
    excludes: ["node_modules"],
    destinations: [{ type: "s3", bucket: "b", prefix: "copias/" }],
    policy: "all",
    workers: 2,
    schedule: { Every: 0, At: "07:30", Hours: null, Weekdays: [1, 3], RequireAC: true, JitterMax: 5 },
    scrubEvery: 3,
    mail: [{ name: "trabajo", host: "imap.ejemplo.es", port: 993 }],
    somethingNewer: { kept: true },
  };

  it("replaces the edited members and keeps every other one as it was read", () => {
    expect(mergeJobConfig(stored, edits)).toEqual({
      root: "E:\\Nuevo",
      excludes: ["*.iso"],
      destinations: [{ type: "fs", path: "F:\\Copias", id: "Copias" }],
      policy: "all",
      workers: 2,
      schedule: { At: "21:00" },
      scrubEvery: 3,
      mail: [{ name: "trabajo", host: "imap.ejemplo.es", port: 993 }],
      somethingNewer: { kept: true },
    });
  });

  it("leaves the exclusions out when there are none, also when the stored job had some", () => {
    const merged = mergeJobConfig(stored, { ...edits, excludes: [] });
    expect("excludes" in merged).toBe(false);
    expect(merged.mail).toEqual(stored.mail);
  });

  it("builds a new job from the edits alone and does not touch the stored record", () => {
    expect(mergeJobConfig(null, edits)).toEqual({
      root: "E:\\Nuevo",
      destinations: edits.destinations,
      schedule: { At: "21:00" },
      excludes: ["*.iso"],
    });
    mergeJobConfig(stored, { ...edits, excludes: [] });
    expect(stored.excludes).toEqual(["node_modules"]);
    expect(stored.root).toBe("D:\\Viejo");
  });
});

describe("job ids", () => {
  it.each([
    ["D:\\Trabajo\\Documentos", "documentos"],
    ["D:\\Fotos", "fotos"],
    ["/home/ana/Mis Fotos/", "mis fotos"],
    ["C:\\", "c:"],
    ["\\\\nas\\Compartido\\\\", "compartido"],
    ["", "copia"],
    ["/", "copia"],
    ["ÁLBUM", "álbum"],
  ])("folder %j gives %j", (folder, id) => {
    expect(jobIdFromFolder(folder)).toBe(id);
  });

  it.each<[string, string[], string]>([
    ["fotos", [], "fotos"],
    ["fotos", ["docs"], "fotos"],
    ["fotos", ["fotos"], "fotos-2"],
    ["fotos", ["fotos", "fotos-2", "fotos-4"], "fotos-3"],
    ["fotos", ["Fotos"], "fotos"],
  ])("%j among %j is %j", (wanted, taken, id) => {
    expect(freeJobId(wanted, taken)).toBe(id);
  });
});

describe("exclusions", () => {
  it("ticks the box only when all 14 regenerable patterns are stored", () => {
    expect(splitExcludes([...REGENERABLE_EXCLUDES, "Descargas"])).toEqual({ regenerables: true, propias: ["Descargas"] });
    expect(splitExcludes(["*.iso", ...[...REGENERABLE_EXCLUDES].reverse()])).toEqual({ regenerables: true, propias: ["*.iso"] });
    const thirteen = REGENERABLE_EXCLUDES.filter((p) => p !== "Pods");
    expect(splitExcludes(thirteen)).toEqual({ regenerables: false, propias: thirteen });
    expect(splitExcludes(null)).toEqual({ regenerables: false, propias: [] });
  });

  it("sends the regenerable patterns first, in their order, when the box is ticked", () => {
    expect(joinExcludes(true, ["*.iso"])).toEqual([...REGENERABLE_EXCLUDES, "*.iso"]);
    expect(joinExcludes(false, ["*.iso"])).toEqual(["*.iso"]);
    expect(REGENERABLE_EXCLUDES).toHaveLength(14);
    expect(REGENERABLE_EXCLUDES[0]).toBe("node_modules");
    expect(REGENERABLE_EXCLUDES[13]).toBe("*.tmp");
  });

  it("the summary names every pattern that will not be copied", () => {
    expect(exclusionsLine([])).toBe("");
    expect(exclusionsLine(["*.iso"])).toBe("Sin copiar: *.iso.");
    expect(exclusionsLine(["build", "*.tmp", "Descargas"])).toBe("Sin copiar: build, *.tmp y Descargas.");
  });

  it("13 stored patterns go back unchanged", () => {
    const thirteen = REGENERABLE_EXCLUDES.slice(1);
    const { regenerables, propias } = splitExcludes(thirteen);
    expect(joinExcludes(regenerables, propias)).toEqual(thirteen);
  });
});

describe("summary", () => {
  it("names each destination by its first present member and marks the immutable ones", () => {
    expect(
      summarizeJob({
        root: "C:\\Users\\ana\\Documentos",
        at: "22:00",
        every: "24h",
        destinations: [
          { name: "USB", immutable: true },
          { name: "Wasabi", immutable: false },
        ],
      }),
    ).toBe("Copiaré Documentos cada día a las 22:00 a USB (inmutable) y Wasabi.");
  });

  it.each<[string, Parameters<typeof summarizeJob>[0], string]>([
    ["no destination", { root: "/srv/datos/", every: "12h", destinations: [] }, "Copiaré datos dos veces al día a ningún destino."],
    ["a root without parts", { root: "/", every: "168h", destinations: [{ name: "a" }] }, "Copiaré / cada semana a a."],
    [
      "three destinations",
      { root: "D:\\Fotos", monthDays: [1], hours: ["22:00"], destinations: [{ name: "a" }, { name: "b", immutable: true }, { name: "c" }] },
      "Copiaré Fotos el día 1 de cada mes a las 22:00 a a, b (inmutable) y c.",
    ],
  ])("%s", (_name, s, sentence) => {
    expect(summarizeJob(s)).toBe(sentence);
  });

  it.each([
    [{ type: "fs", id: "USB", path: "E:\\" }, "USB"],
    [{ type: "fs", path: "E:\\Copias" }, "E:\\Copias"],
    [{ type: "s3", bucket: "mis-copias", endpoint: "https://s3.wasabisys.com" }, "mis-copias"],
    [{ type: "bridge", protocol: "sftp", host: "nas.local" }, "nas.local"],
    [{ type: "bridge", protocol: "mega", user: "a@b.c" }, "bridge"],
  ])("destination %j is named %j", (dest, name) => {
    expect(summaryName(dest)).toBe(name);
  });

  it("check results never reach the service", () => {
    expect(withoutProbed([{ type: "fs", path: "E:\\", probed: { ok: true, immutable: false, detail: "x" } }])).toEqual([
      { type: "fs", path: "E:\\" },
    ]);
  });
});
