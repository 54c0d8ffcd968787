import { describe, expect, it } from "vitest";
import { UNSET_TIME, type JobStatus, type RunRow } from "../service/types";
import {
  headline,
  headlineDot,
  jobLine,
  jobState,
  lastGoodRun,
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
  it.each<[string, Parameters<typeof jobLine>[0], string]>([
    [
      "config error",
      { job: job("a", { configError: "json" }), state: "bad", progress: undefined, lastRun: undefined, historyError: "", now: NOW },
      "configuración ilegible: esta copia NO se está ejecutando",
    ],
    [
      "copying with a known total",
      { job: job("a"), state: "busy", progress: progress(1, 3), lastRun: running, historyError: "", now: NOW },
      "copiando… 33 % · 1,5 KB subidos",
    ],
    [
      "copying, percentage capped",
      { job: job("a"), state: "busy", progress: progress(250, 200), lastRun: running, historyError: "", now: NOW },
      "copiando… 100 % · 1,5 KB subidos",
    ],
    [
      "copying before the total is known: the running run's start, never the unset end",
      { job: job("a"), state: "busy", progress: progress(0, 0), lastRun: running, historyError: "", now: NOW },
      "última copia hace 2 min",
    ],
    [
      "late with a last run",
      {
        job: job("a", { late: true, nextDue: "2026-06-15T10:00:00Z" }),
        state: "late",
        progress: undefined,
        lastRun: run("a", "ok", { finished: "2026-06-14T11:00:00Z" }),
        historyError: "",
        now: NOW,
      },
      "con retraso: tocaba hace 2 h (última copia ayer)",
    ],
    [
      "late without runs",
      { job: job("a", { late: true, nextDue: "2026-06-15T11:00:00Z" }), state: "late", progress: undefined, lastRun: undefined, historyError: "", now: NOW },
      "con retraso: tocaba hace 1 h",
    ],
    [
      "last run",
      { job: job("a"), state: "ok", progress: undefined, lastRun: run("a", "ok"), historyError: "", now: NOW },
      "última copia hace 1 h",
    ],
    [
      "last run resumed",
      {
        job: job("a"),
        state: "ok",
        progress: undefined,
        lastRun: run("a", "ok", { detail: { resumed: true } }),
        historyError: "",
        now: NOW,
      },
      "última copia hace 1 h (reanudada)",
    ],
    [
      "history unreadable",
      { job: job("a"), state: "idle", progress: undefined, lastRun: undefined, historyError: "x", now: NOW },
      "estado desconocido",
    ],
    [
      "never copied",
      { job: job("a"), state: "idle", progress: undefined, lastRun: undefined, historyError: "", now: NOW },
      "sin copias todavía",
    ],
  ])("%s", (_name, input, text) => {
    expect(jobLine(input)).toBe(text);
  });
});

describe("uploadNote", () => {
  it.each<[string, JobState, RunRow | undefined, string | null]>([
    ["nothing changed", "ok", run("a", "ok", { detail: { bytesUploaded: 0, files: 10 } }), "al día — sin cambios que subir"],
    ["empty folder", "ok", run("a", "ok", { detail: { bytesUploaded: 0, files: 0 } }), "0 B subidos"],
    ["uploaded", "warn", run("a", "partial", { detail: { bytesUploaded: 2 * 1024 ** 2, files: 3 } }), "2 MB subidos"],
    ["while copying", "busy", run("a", "ok", { detail: { bytesUploaded: 10, files: 3 } }), null],
    ["failed run without counts", "bad", run("a", "error", { detail: { error: "x" } }), null],
    ["no run", "idle", undefined, null],
  ])("%s", (_name, state, last, note) => {
    expect(uploadNote(state, last)).toBe(note);
  });
});
