import { describe, expect, it } from "vitest";
import { UNSET_TIME, type JobStatus, type RunRow } from "../service/types";
import {
  headline,
  headlineDot,
  jobLine,
  jobState,
  restoreOnlyLine,
  lastGoodRun,
  lastGoodRunByJob,
  lastRunByJob,
  overallState,
  runTime,
  uploadNote,
  type JobState,
} from "./rules";

const NOW = "2026-06-15T12:00:00Z";
const job = (id: string, extra: Partial<JobStatus> = {}): JobStatus => ({
  id,
  lastFired: UNSET_TIME,
  nextDue: UNSET_TIME,
  ...extra,
});
const run = (jobId: string, status: string, extra: Partial<RunRow> = {}): RunRow => ({
  id: 1,
  jobId,
  started: "2026-06-15T10:00:00Z",
  finished: "2026-06-15T11:00:00Z",
  status,
  ...extra,
});

describe("jobState", () => {
  it.each<[string, JobStatus, string[] | null, RunRow | undefined, JobState]>([
    ["config error first", job("a", { configError: "x", late: true }), ["a"], run("a", "ok"), "bad"],
    ["late before running", job("a", { late: true }), ["a"], run("a", "ok"), "late"],
    ["running", job("a"), ["b", "a"], run("a", "error"), "busy"],
    ["running list null", job("a"), null, run("a", "ok"), "ok"],
    ["last run ok", job("a"), [], run("a", "ok"), "ok"],
    ["last run partial", job("a"), [], run("a", "partial"), "warn"],
    ["last run error", job("a"), [], run("a", "error"), "bad"],
    ["last run cancelled", job("a"), [], run("a", "cancelled"), "idle"],
    ["last run of another status", job("a"), [], run("a", "running"), "idle"],
    ["no run", job("a"), [], undefined, "idle"],
    ["empty config error is none", job("a", { configError: "" }), [], run("a", "ok"), "ok"],
    // Made to restore from: an old failed run (from before it was kept out of "Copiar ahora") says nothing.
    ["only restored from", job("a", { restoreOnly: true }), [], run("a", "error"), "idle"],
  ])("%s", (_name, j, running, last, state) => {
    expect(jobState(j, running, last)).toBe(state);
  });
});

describe("overallState", () => {
  it.each<[JobState[], JobState]>([
    [[], "idle"],
    [["ok", "bad", "busy"], "busy"],
    [["ok", "late", "bad"], "bad"],
    [["warn", "late"], "late"],
    [["ok", "warn", "idle"], "warn"],
    [["ok", "idle"], "idle"],
    [["ok", "ok"], "ok"],
  ])("%j -> %s", (states, overall) => {
    expect(overallState(states)).toBe(overall);
  });
});

describe("headline and its dot", () => {
  const good = run("a", "ok", { finished: "2026-06-15T11:55:00Z" });
  it.each<[string, boolean, JobState, string, RunRow | undefined, string]>([
    ["no jobs", false, "idle", "", undefined, "Sin copias configuradas todavía."],
    ["no jobs, even with a history error", false, "idle", "x", undefined, "Sin copias configuradas todavía."],
    ["copying wins over a history error", true, "busy", "x", good, "Copiando ahora mismo…"],
    ["history error", true, "bad", "x", good, "No se puede leer el historial de copias."],
    ["failed", true, "bad", "", good, "Atención: la última copia falló."],
    ["late", true, "late", "", good, "Hay copias con retraso: no se están ejecutando cuando tocaba."],
    ["warnings", true, "warn", "", good, "Copia hecha, con avisos que revisar."],
    ["all good", true, "ok", "", good, "Todo protegido. Última copia hace 5 min."],
    ["idle with a good copy", true, "idle", "", good, "Todo protegido. Última copia hace 5 min."],
    ["nothing copied yet", true, "idle", "", undefined, "Primera copia pendiente."],
  ])("%s", (_name, hasJobs, overall, historyError, lastGood, text) => {
    expect(headline({ hasJobs, overall, historyError, lastGood, now: NOW })).toBe(text);
  });

  it("with only jobs restored from, tells to choose what to copy", () => {
    expect(headline({ hasJobs: true, overall: "idle", historyError: "", lastGood: undefined, now: NOW, onlyRestoreOnly: true })).toBe(
      "Copias recuperadas: elige qué copiar a partir de ahora.",
    );
  });

  it.each<[string, boolean, JobState]>([
    ["with jobs, even while copying", true, "busy"],
    ["without jobs (the service cannot read them)", false, "idle"],
  ])("the service's own problem comes first: %s", (_name, hasJobs, overall) => {
    const problem = "la carpeta de trabajo /w se ha quedado sin espacio (disco lleno)";
    expect(headline({ hasJobs, overall, historyError: "x", lastGood: good, now: NOW, problem })).toBe(
      "El servicio no puede hacer copias ahora.",
    );
  });

  it.each<[JobState, boolean, JobState]>([
    ["idle", false, "idle"],
    ["idle", true, "ok"],
    ["busy", true, "busy"],
    ["bad", true, "bad"],
  ])("dot of %s with jobs=%s is %s", (overall, hasJobs, dot) => {
    expect(headlineDot(overall, hasJobs)).toBe(dot);
  });

  it("a cancelled job and a good one: idle overall, green dot, the newest good copy's time", () => {
    const runs = [
      run("a", "cancelled", { finished: "2026-06-15T11:59:00Z" }),
      run("b", "ok", { finished: "2026-06-15T09:00:00Z" }),
      run("b", "ok", { finished: "2026-06-14T09:00:00Z" }),
    ];
    const last = lastRunByJob(runs);
    const states = [jobState(job("a"), [], last.get("a")), jobState(job("b"), [], last.get("b"))];
    const overall = overallState(states);
    expect(overall).toBe("idle");
    expect(headlineDot(overall, true)).toBe("ok");
    expect(headline({ hasJobs: true, overall, historyError: "", lastGood: lastGoodRun(runs), now: NOW })).toBe(
      "Todo protegido. Última copia hace 3 h.",
    );
  });
});

describe("lastRunByJob and lastGoodRun", () => {
  it("take the first row per job and the first ok row of a newest-first list", () => {
    const runs = [run("a", "error", { id: 3 }), run("b", "ok", { id: 2 }), run("a", "ok", { id: 1 })];
    const last = lastRunByJob(runs);
    expect(last.get("a")?.id).toBe(3);
    expect(last.get("b")?.id).toBe(2);
    expect(lastGoodRun(runs)?.id).toBe(2);
    expect(lastGoodRun([run("a", "partial")])).toBeUndefined();
  });
});

describe("runTime", () => {
  it("uses the start while the run has no end", () => {
    expect(runTime(run("a", "running", { finished: UNSET_TIME }))).toBe("2026-06-15T10:00:00Z");
    expect(runTime(run("a", "ok"))).toBe("2026-06-15T11:00:00Z");
  });
});

describe("jobLine", () => {
  const progress = (chunksProcessed: number, chunksTotal: number, bytesUploaded = 1536) => ({
    chunksProcessed,
    chunksTotal,
    bytesUploaded,
  });
  const running = run("a", "running", { started: "2026-06-15T11:58:00Z", finished: UNSET_TIME });
  const good = run("a", "ok", { finished: "2026-06-13T11:00:00Z" });
  const failed = (error: string) => run("a", "error", { finished: "2026-06-15T11:59:30Z", detail: { error } });
  const base: Parameters<typeof jobLine>[0] = {
    job: job("a"),
    state: "ok",
    progress: undefined,
    lastRun: undefined,
    lastGood: undefined,
    historyComplete: true,
    historyError: "",
    now: NOW,
  };
  it.each<[string, Partial<Parameters<typeof jobLine>[0]>, string]>([
    ["config error", { job: job("a", { configError: "json" }), state: "bad" }, "configuración ilegible: esta copia NO se está ejecutando"],
    ["copying with a known total", { state: "busy", progress: progress(1, 3), lastRun: running }, "copiando… 33 % · 1,5 kB subidos"],
    ["copying, percentage capped", { state: "busy", progress: progress(250, 200), lastRun: running }, "copiando… 100 % · 1,5 kB subidos"],
    // The very first run: nothing is a copy yet, and the unset end time is never read.
    ["copying before the total is known", { state: "busy", progress: progress(0, 0), lastRun: running }, "copiando… (empezó hace 2 min)"],
    ["copying before the history lists the run", { state: "busy", lastRun: good, lastGood: good }, "copiando…"],
    [
      "failed, with a reason the user can act on and an earlier good copy",
      {
        state: "bad",
        lastRun: failed("sink: fanout: destino primario lleno: write /m/chunks-files/3b/fe/x.tmp: no space left on device"),
        lastGood: good,
      },
      "la última copia falló hace un momento: sin espacio en el disco · última copia buena hace 2 días",
    ],
    [
      "failed credentials on the first ever run",
      { state: "bad", lastRun: failed("s3 HeadObject: HTTP 403 SignatureDoesNotMatch (request id 1)") },
      "la última copia falló hace un momento: usuario o clave rechazados · aún ninguna copia buena",
    ],
    [
      "failed for a reason not explained, with more history than was read",
      { state: "bad", lastRun: failed("el job a ya está en ejecución"), historyComplete: false },
      "la última copia falló hace un momento",
    ],
    [
      "cancelled",
      { state: "idle", lastRun: run("a", "cancelled", { detail: { error: "cancelado" } }), lastGood: good },
      "la última copia se canceló hace 1 h · última copia buena hace 2 días",
    ],
    [
      "late with a good copy",
      { job: job("a", { late: true, nextDue: "2026-06-15T10:00:00Z" }), state: "late", lastRun: good, lastGood: good },
      "con retraso: tocaba hace 2 h · última copia buena hace 2 días",
    ],
    [
      "late without runs",
      { job: job("a", { late: true, nextDue: "2026-06-15T11:00:00Z" }), state: "late" },
      "con retraso: tocaba hace 1 h · aún ninguna copia buena",
    ],
    ["last run", { lastRun: run("a", "ok"), lastGood: run("a", "ok") }, "última copia hace 1 h"],
    ["last run with warnings", { state: "warn", lastRun: run("a", "partial") }, "última copia hace 1 h, con avisos"],
    ["last run resumed", { lastRun: run("a", "ok", { detail: { resumed: true } }) }, "última copia hace 1 h (reanudada)"],
    ["history unreadable", { state: "idle", historyError: "x" }, "estado desconocido"],
    ["never copied", { state: "idle" }, "sin copias todavía"],
  ])("%s", (_name, input, text) => {
    expect(jobLine({ ...base, ...input })).toBe(text);
  });
});

describe("lastGoodRunByJob", () => {
  it("takes each job's newest run that left a point, with or without warnings", () => {
    const runs = [
      run("a", "error", { id: 5 }),
      run("b", "partial", { id: 4 }),
      run("a", "cancelled", { id: 3 }),
      run("a", "ok", { id: 2 }),
      run("b", "ok", { id: 1 }),
    ];
    const good = lastGoodRunByJob(runs);
    expect(good.get("a")?.id).toBe(2);
    expect(good.get("b")?.id).toBe(4);
    expect(good.has("c")).toBe(false);
  });
});

describe("uploadNote", () => {
  it.each<[string, JobState, RunRow | undefined, string | null]>([
    ["nothing changed", "ok", run("a", "ok", { detail: { bytesUploaded: 0, files: 10 } }), "al día — sin cambios que subir"],
    ["empty folder", "ok", run("a", "ok", { detail: { bytesUploaded: 0, files: 0 } }), "0 B subidos"],
    ["uploaded", "warn", run("a", "partial", { detail: { bytesUploaded: 2_000_000, files: 3 } }), "2 MB subidos"],
    ["while copying", "busy", run("a", "ok", { detail: { bytesUploaded: 10, files: 3 } }), null],
    ["failed run without counts", "bad", run("a", "error", { detail: { error: "x" } }), null],
    ["no run", "idle", undefined, null],
  ])("%s", (_name, state, last, note) => {
    expect(uploadNote(state, last)).toBe(note);
  });
});

describe("restoreOnlyLine", () => {
  it.each<[number | undefined, string]>([
    [6, "6 puntos recuperados: se pueden restaurar · todavía no copia nada de este equipo"],
    [1, "1 punto recuperado: se puede restaurar · todavía no copia nada de este equipo"],
    [undefined, "puntos recuperados: se pueden restaurar · todavía no copia nada de este equipo"],
  ])("%s", (n, text) => {
    expect(restoreOnlyLine(n)).toBe(text);
  });
});
