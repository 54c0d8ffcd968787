import type { IpcResponse } from "../../src/native/native";
import type { JobStatus, Progress, RunRow, Status } from "../../src/service/types";

export const PIPE_ERROR = "no se pudo conectar con velatrad en /run/user/0/velatra.sock: No such file or directory (os error 2)";

/** A request as the page sent it through the window's commands. */
export interface SentRequest {
  method: "GET" | "POST";
  path: string;
  body?: string;
}

const json = (status: number, value: unknown): IpcResponse => ({ status, body: `${JSON.stringify(value)}\n` });
const failure = (text: string) => json(500, { error: text });

/**
 * An in-memory stand-in for the service's local API, answering the routes
 * the page's core uses. Tests change its fields between steps.
 */
export class FakeService {
  reachable = true;
  configured = true;
  locked = false;
  passphrase = "";
  machineId = "a3f9c2d1-7b4e-4c0a-9e21-5d8f6b1c2e47";
  recoveryKey = "K7QM-3XRT-PZ9W-4HNB-62CD-JV8E-TY5F-QGA1";
  version = "0.1.2 (abc1234 · 2026-01-31)";
  jobs: JobStatus[] = [];
  running: string[] = [];
  progress: Record<string, Progress> = {};
  runs: RunRow[] = [];
  runsError = "";
  cancelError = "";
  /** The answer's error to POST /v1/jobs/{id}/new-disk; empty: it is taken. */
  newDiskError = "";
  /** The status's `problem`; empty: none. */
  problem = "";
  sent: SentRequest[] = [];
  clipboard: string[] = [];
  private heldSetup: Promise<void> | null = null;

  /** Holds the answers of GET /v1/setup (each computed when asked) until `release` is called. */
  holdSetupAnswers(): () => void {
    let release!: () => void;
    this.heldSetup = new Promise((r) => (release = r));
    return () => {
      this.heldSetup = null;
      release();
    };
  }

  /** One message of the page's native bridge: {command, args}. */
  async command(command: string, args: Record<string, unknown>): Promise<unknown> {
    switch (command) {
      case "ipc_get":
        return this.request("GET", String(args.path), undefined);
      case "ipc_post":
        return this.request("POST", String(args.path), args.body as string | undefined);
      case "clipboard_write_text":
        this.clipboard.push(String(args.text));
        return null;
      default:
        throw `orden desconocida: ${command}`;
    }
  }

  paths(method?: "GET" | "POST"): string[] {
    return this.sent.filter((r) => !method || r.method === method).map((r) => r.path);
  }

  /** Answers as the service stands when asked; a held setup read is delivered only on release. */
  private async request(method: "GET" | "POST", path: string, body: string | undefined): Promise<IpcResponse> {
    this.sent.push({ method, path, body });
    const held = method === "GET" && path === "/v1/setup" ? this.heldSetup : null;
    let outcome: { answer: IpcResponse } | { thrown: string };
    try {
      outcome = { answer: this.answer(method, path, body) };
    } catch (e) {
      outcome = { thrown: e as string };
    }
    if (held) await held;
    if ("thrown" in outcome) throw outcome.thrown;
    return outcome.answer;
  }

  private answer(method: "GET" | "POST", path: string, body: string | undefined): IpcResponse {
    if (!this.reachable) throw PIPE_ERROR;
    const url = new URL(path, "http://velatrad");
    const route = `${method} ${url.pathname}`;
    const data = body === undefined ? {} : JSON.parse(body);
    if (route === "GET /v1/setup") return json(200, { configured: this.configured, locked: this.locked });
    if (route === "GET /v1/status") return json(200, this.status());
    if (route === "GET /v1/runs") {
      if (this.runsError) return failure(this.runsError);
      const n = Number(url.searchParams.get("n")) || 50;
      return json(200, this.runs.length ? this.runs.slice(0, n) : null);
    }
    if (route === "POST /v1/setup") return this.setup(String(data.passphrase ?? ""));
    if (route === "POST /v1/unlock") return this.unlock(String(data.secret ?? ""));
    if (route === "POST /v1/start-over") return this.startOver(String(data.confirm ?? ""));
    const cancel = /^\/v1\/jobs\/([^/]+)\/cancel$/.exec(url.pathname);
    if (method === "POST" && cancel) {
      if (this.cancelError) return failure(this.cancelError);
      return json(200, { cancelled: decodeURIComponent(cancel[1]) });
    }
    const newDisk = /^\/v1\/jobs\/([^/]+)\/new-disk$/.exec(url.pathname);
    if (method === "POST" && newDisk) {
      if (this.newDiskError) return failure(this.newDiskError);
      return json(200, { newDisk: String(data.destination ?? "") });
    }
    const runJob = /^\/v1\/jobs\/([^/]+)\/run$/.exec(url.pathname);
    if (method === "POST" && runJob) return json(200, { started: decodeURIComponent(runJob[1]) });
    return { status: 404, body: "404 page not found\n" };
  }

  private status(): Status {
    return {
      machineId: this.configured ? this.machineId : "",
      version: this.version,
      locked: this.locked,
      configured: this.configured,
      bootAt: "2026-06-15T08:00:00.123456+02:00",
      running: this.running,
      ...(Object.keys(this.progress).length ? { progress: this.progress } : {}),
      jobs: this.jobs.length ? this.jobs : null,
      ...(this.problem ? { problem: this.problem } : {}),
    };
  }

  private setup(passphrase: string): IpcResponse {
    if (this.configured) return failure("daemon: el equipo ya está configurado");
    this.passphrase = passphrase;
    this.configured = true;
    this.locked = false;
    return json(200, { machineId: this.machineId, recoveryKey: this.recoveryKey });
  }

  private unlock(secret: string): IpcResponse {
    const plain = (s: string) => s.replaceAll("-", "").toUpperCase();
    if (secret !== this.passphrase && plain(secret) !== plain(this.recoveryKey)) {
      return failure("keyring: la passphrase o la clave de recuperación no es correcta");
    }
    this.locked = false;
    return json(200, { unlocked: true });
  }

  private startOver(confirm: string): IpcResponse {
    if (confirm !== "EMPEZAR DE CERO") return failure("daemon: confirmación incorrecta");
    this.configured = false;
    this.locked = false;
    this.jobs = [];
    this.runs = [];
    return json(200, { reset: true });
  }
}
