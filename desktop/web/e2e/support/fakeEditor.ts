import type { IpcResponse } from "../../src/native/native";
import type { Config, DestConfig, LockStatus, MailSource, OAuthAnswer, ProbeResult } from "../../src/editor/records";
import type { RecoverableMachine } from "../../src/service/types";
import { FakeService } from "./fakeService";

const json = (status: number, value: unknown): IpcResponse => ({ status, body: `${JSON.stringify(value)}\n` });
const failure = (text: string) => json(500, { error: text });
const UNSET = "0001-01-01T00:00:00Z";

/** A request that can be held back until the test lets it through. */
class Gate {
  private held: Promise<void> | null = null;
  private open: () => void = () => undefined;
  hold() {
    this.held = new Promise((r) => (this.open = r));
  }
  release() {
    this.held = null;
    this.open();
  }
  async pass() {
    if (this.held) await this.held;
  }
}

/**
 * The fake service with the job editor's routes (jobs, destination checks,
 * buckets, account linking, mail detection), the recovery's search for
 * machines and the folder picker added.
 * Every request is recorded, with its body as sent, in `svc.sent`.
 */
export class FakeEditor {
  readonly svc = new FakeService();
  /** Stored jobs by id; saving one also lists it in the status. */
  configs: Record<string, Config> = {};
  mail: MailSource[] | null = null;
  mailError = "";
  saveError = "";
  runError = "";
  deleteError = "";
  /** The check's answer for a destination; by default a plain read-write success. */
  probe: (dest: DestConfig) => ProbeResult = () => ({ ok: true, immutable: false, detail: "lectura y escritura correctas" });
  readonly probeGate = new Gate();
  probesAnswered = 0;
  buckets: string[] = [];
  bucketsError = "";
  lock: Record<string, LockStatus> = {};
  createError = "";
  oauth: OAuthAnswer | null = null;
  oauthError = "";
  readonly oauthGate = new Gate();
  /** What the next folder pickers answer, in order; null: closed without a choice. */
  picks: Array<string | null> = [];
  /** The machines any destination holds copies of, for the recovery screen. */
  recoverable: RecoverableMachine[] = [];

  /** A request's body as the page sent it, parsed; the last one to `path`. */
  body(path: string): unknown {
    const sent = this.svc.sent.filter((r) => r.method === "POST" && r.path === path);
    const last = sent[sent.length - 1];
    return last?.body === undefined ? undefined : JSON.parse(last.body);
  }

  /** POST paths other than the core's, in order. */
  posts(): string[] {
    return this.svc.paths("POST");
  }

  async command(command: string, args: Record<string, unknown>): Promise<unknown> {
    if (command === "dialog_pick_folder") return this.picks.shift() ?? null;
    if (command !== "ipc_get" && command !== "ipc_post") return this.svc.command(command, args);
    const method = command === "ipc_get" ? "GET" : "POST";
    const path = String(args.path);
    const body = args.body as string | undefined;
    const route = this.route(method, path);
    if (!route) return this.svc.command(command, args);
    this.svc.sent.push({ method, path, body });
    return route(body === undefined ? undefined : JSON.parse(body));
  }

  private route(method: "GET" | "POST", path: string): ((body: unknown) => Promise<IpcResponse>) | null {
    const id = (m: RegExpExecArray) => decodeURIComponent(m[1]);
    let m: RegExpExecArray | null;
    if (method === "GET" && path === "/v1/mail/detect") {
      return async () => (this.mailError ? failure(this.mailError) : json(200, this.mail));
    }
    if (method === "GET" && (m = /^\/v1\/jobs\/([^/]+)$/.exec(path))) {
      const config = this.configs[id(m)];
      return async () => (config ? json(200, config) : failure(`state: no existe la copia "${id(m!)}"`));
    }
    if (method !== "POST") return null;
    if (path === "/v1/jobs") return async (b) => this.save(b as { id: string; config: Config });
    if ((m = /^\/v1\/jobs\/([^/]+)\/run$/.exec(path))) {
      return async () => (this.runError ? failure(this.runError) : json(200, { started: id(m!) }));
    }
    if ((m = /^\/v1\/jobs\/([^/]+)\/delete$/.exec(path))) {
      return async () => this.remove(id(m!));
    }
    if (path === "/v1/destinations/probe") {
      return async (b) => {
        await this.probeGate.pass();
        this.probesAnswered++;
        return json(200, this.probe(b as DestConfig));
      };
    }
    if (path === "/v1/destinations/buckets") {
      return async () => (this.bucketsError ? failure(this.bucketsError) : json(200, { buckets: this.buckets.length ? this.buckets : null }));
    }
    if (path === "/v1/destinations/lock-status") {
      return async (b) => {
        const bucket = (b as { bucket: string }).bucket;
        return json(200, this.lock[bucket] ?? { supported: false, detail: "este bucket no tiene Object Lock (solo se habilita al crearlo): las copias ahí serían borrables" });
      };
    }
    if (path === "/v1/recover/machines") return async () => json(200, this.recoverable.length ? this.recoverable : null);
    if (path === "/v1/destinations/create-bucket") return async (b) => this.create(b as { bucket: string; days: number; mode: string });
    if (path === "/v1/destinations/set-retention") {
      return async (b) => {
        const r = b as { bucket: string; days: number; mode: string };
        this.lock[r.bucket] = { supported: true, mode: r.mode.toUpperCase(), days: r.days, detail: "" };
        return json(200, { bucket: r.bucket });
      };
    }
    if (path === "/v1/destinations/oauth") {
      return async () => {
        await this.oauthGate.pass();
        return this.oauthError || !this.oauth ? failure(this.oauthError) : json(200, this.oauth);
      };
    }
    return null;
  }

  private save(request: { id: string; config: Config }): IpcResponse {
    if (this.saveError) return failure(this.saveError);
    this.configs[request.id] = request.config;
    if (!this.svc.jobs.some((j) => j.id === request.id)) {
      this.svc.jobs = [...this.svc.jobs, { id: request.id, lastFired: UNSET, nextDue: UNSET }];
    }
    return json(200, { id: request.id });
  }

  private remove(jobId: string): IpcResponse {
    if (this.deleteError) return failure(this.deleteError);
    delete this.configs[jobId];
    this.svc.jobs = this.svc.jobs.filter((j) => j.id !== jobId);
    return json(200, { deleted: jobId });
  }

  private create(r: { bucket: string; days: number; mode: string }): IpcResponse {
    if (this.createError) return failure(this.createError);
    this.buckets = [...this.buckets, r.bucket];
    this.lock[r.bucket] = { supported: true, mode: r.mode === "compliance" ? "COMPLIANCE" : "GOVERNANCE", days: r.days, detail: "" };
    return json(200, { bucket: r.bucket, objectLockEnabled: true });
  }
}
