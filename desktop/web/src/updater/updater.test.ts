import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RestoreState, Status } from "../service/types";
import { MODE_KEY, readMode, writeMode, type UpdateMode } from "./mode";
import type { FoundUpdate, UpdatePlatform } from "./platform";
import { phaseText } from "./texts";
import { BUSY_WAIT_MS, CHECK_INTERVAL_MS, Updater, isIdle, type UpdateState } from "./updater";

const status = (running: string[] = [], restores: Record<string, Partial<RestoreState>> = {}): Status => ({
  machineId: "m",
  locked: false,
  configured: true,
  bootAt: "2026-12-14T08:00:00Z",
  running,
  restores: restores as Record<string, RestoreState>,
  jobs: null,
});

/** A platform whose outcomes the test sets, recording every call in order. */
class FakePlatform implements UpdatePlatform {
  offered: FoundUpdate | null = null;
  checkError: unknown = null;
  downloadError: unknown = null;
  calls: string[] = [];
  async check() {
    this.calls.push("check");
    if (this.checkError) throw this.checkError;
    return this.offered;
  }
  async download(u: FoundUpdate) {
    this.calls.push(`download ${u.version}`);
    if (this.downloadError) throw this.downloadError;
  }
  async install(u: FoundUpdate) {
    this.calls.push(`install ${u.version}`);
  }
  async restart() {
    this.calls.push("restart");
  }
  async appVersion() {
    return "0.1.2";
  }
}

interface Rig {
  platform: FakePlatform;
  updater: Updater;
  phases: string[];
  service: { status: Status | null; failing: boolean };
  setMode(m: UpdateMode): void;
}

function rig(): Rig {
  const platform = new FakePlatform();
  const service = { status: status() as Status | null, failing: false };
  let mode: UpdateMode = "auto";
  const updater = new Updater({
    platform,
    readStatus: async () => {
      if (service.failing) throw new Error("sin conexión");
      return service.status;
    },
    readMode: () => mode,
  });
  const phases: string[] = [];
  updater.subscribe((s: UpdateState) => phases.push("version" in s ? `${s.fase} ${s.version}` : s.fase));
  return { platform, updater, phases, service, setMode: (m) => (mode = m) };
}

/** Lets every promise that can settle now settle. */
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("Updater in mode auto", () => {
  it("downloads, installs and restarts at once when nothing runs", async () => {
    const r = rig();
    r.platform.offered = { version: "0.1.3" };
    const after = await r.updater.check();
    expect(after).toEqual({ fase: "descargando", version: "0.1.3" });
    await settle();
    expect(r.platform.calls).toEqual(["check", "download 0.1.3", "install 0.1.3", "restart"]);
    expect(r.phases).toEqual(["sin-comprobar", "descargando 0.1.3", "aplicando 0.1.3"]);
  });

  it("waits in steps of 10 minutes while a copy or a restore runs, then installs", async () => {
    const r = rig();
    r.service.status = status(["docs"]);
    r.platform.offered = { version: "0.1.3" };
    await r.updater.check();
    await settle();
    expect(r.updater.current).toEqual({ fase: "esperando-copia", version: "0.1.3" });

    r.service.status = status([], { docs: { status: "running" } });
    await vi.advanceTimersByTimeAsync(BUSY_WAIT_MS - 1);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.updater.current.fase).toBe("esperando-copia");
    expect(r.platform.calls).not.toContain("install 0.1.3");

    r.service.status = status([], { docs: { status: "ok" } });
    await vi.advanceTimersByTimeAsync(BUSY_WAIT_MS);
    expect(r.platform.calls).toEqual(["check", "download 0.1.3", "install 0.1.3", "restart"]);
    expect(r.phases).toEqual([
      "sin-comprobar",
      "descargando 0.1.3",
      "esperando-copia 0.1.3",
      "esperando-copia 0.1.3",
      "aplicando 0.1.3",
    ]);
  });

  it("counts a service that cannot be read as idle", async () => {
    const r = rig();
    r.service.failing = true;
    r.platform.offered = { version: "0.1.3" };
    await r.updater.check();
    await settle();
    expect(r.platform.calls).toContain("restart");
  });

  it("keeps a failed download pending, and retries it from the download", async () => {
    const r = rig();
    r.platform.offered = { version: "0.1.3" };
    r.platform.downloadError = "updater: la firma no corresponde al paquete";
    await r.updater.check();
    await settle();
    expect(r.updater.current).toEqual({ fase: "error", detalle: "updater: la firma no corresponde al paquete" });
    expect(r.updater.hasPending()).toBe(true);

    r.platform.downloadError = null;
    await r.updater.applyPending();
    expect(r.platform.calls).toEqual(["check", "download 0.1.3", "download 0.1.3", "install 0.1.3", "restart"]);
  });

  it("runs one installation at a time", async () => {
    const r = rig();
    r.service.status = status(["docs"]);
    r.platform.offered = { version: "0.1.3" };
    await r.updater.check();
    await settle();
    await r.updater.check();
    await r.updater.applyPending();
    await settle();
    expect(r.platform.calls.filter((c) => c.startsWith("download"))).toEqual(["download 0.1.3"]);
    expect(r.updater.current.fase).toBe("esperando-copia");
  });
});

describe("Updater in mode avisar", () => {
  it("stops at disponible and installs only on request", async () => {
    const r = rig();
    r.setMode("avisar");
    r.platform.offered = { version: "0.1.3" };
    expect(await r.updater.check()).toEqual({ fase: "disponible", version: "0.1.3" });
    await vi.advanceTimersByTimeAsync(BUSY_WAIT_MS * 3);
    expect(r.platform.calls).toEqual(["check"]);

    await r.updater.applyPending();
    expect(r.platform.calls).toEqual(["check", "download 0.1.3", "install 0.1.3", "restart"]);
  });
});

describe("Updater checks", () => {
  it("says al-dia and forgets the pending update when nothing is offered", async () => {
    const r = rig();
    r.setMode("avisar");
    r.platform.offered = { version: "0.1.3" };
    await r.updater.check();
    r.platform.offered = null;
    expect(await r.updater.check()).toEqual({ fase: "al-dia" });
    expect(r.updater.hasPending()).toBe(false);
  });

  it("keeps the pending update when a check fails", async () => {
    const r = rig();
    r.setMode("avisar");
    r.platform.offered = { version: "0.1.3" };
    await r.updater.check();
    r.platform.checkError = new Error("updater: https://x/stable/latest.json: Could not resolve host: x");
    expect(await r.updater.check()).toEqual({
      fase: "error",
      detalle: "updater: https://x/stable/latest.json: Could not resolve host: x",
    });
    expect(r.updater.hasPending()).toBe(true);
  });

  it("checks once at start and then every 6 hours, however often it is started", async () => {
    const r = rig();
    r.updater.start();
    r.updater.start();
    await settle();
    expect(r.platform.calls).toEqual(["check"]);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 1);
    expect(r.platform.calls).toEqual(["check"]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(r.platform.calls).toEqual(["check", "check", "check"]);
  });

  it("tells a listener the current state at once and stops when it unsubscribes", async () => {
    const r = rig();
    const seen: string[] = [];
    const stop = r.updater.subscribe((s) => seen.push(s.fase));
    await r.updater.check();
    stop();
    r.platform.checkError = "x";
    await r.updater.check();
    expect(seen).toEqual(["sin-comprobar", "al-dia"]);
  });
});

describe("isIdle", () => {
  it.each([
    ["no status", null, true],
    ["nothing running", status(), true],
    ["a job running", status(["docs"]), false],
    ["a restore running", status([], { docs: { status: "running" } }), false],
    ["restores ended", status([], { docs: { status: "ok" }, fotos: { status: "error" } }), true],
  ])("%s", (_name, s, idle) => {
    expect(isIdle(s)).toBe(idle);
  });
});

describe("update mode", () => {
  const storage = (value: string | null) => ({ getItem: (k: string) => (k === MODE_KEY ? value : null) });
  it.each([
    ["avisar", "avisar"],
    ["auto", "auto"],
    [null, "auto"],
    ["AVISAR", "auto"],
  ] as const)("stored %s reads %s", (stored, mode) => {
    expect(readMode(storage(stored))).toBe(mode);
  });

  it("reads auto and stores nothing when the storage refuses", () => {
    const refusing = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(readMode(refusing)).toBe("auto");
    expect(() => writeMode("avisar", refusing)).not.toThrow();
  });
});

describe("phaseText", () => {
  it.each<[UpdateState, string]>([
    [{ fase: "sin-comprobar" }, "Aún no se ha comprobado."],
    [{ fase: "al-dia" }, "Estás en la última versión."],
    [{ fase: "disponible", version: "0.1.3" }, "Hay una versión nueva (0.1.3) lista para instalar."],
    [{ fase: "descargando", version: "0.1.3" }, "Descargando la versión 0.1.3…"],
    [
      { fase: "esperando-copia", version: "0.1.3" },
      "La versión 0.1.3 está descargada; se instalará en cuanto termine la copia en marcha.",
    ],
    [{ fase: "aplicando", version: "0.1.3" }, "Instalando la versión 0.1.3… la aplicación se reiniciará sola."],
    [{ fase: "error", detalle: "sin red" }, "No se pudo comprobar o instalar: sin red"],
  ])("%j", (s, text) => {
    expect(phaseText(s)).toBe(text);
  });
});
