import type { IpcResponse } from "../../src/native/native";
import type { BrowseEntry, Point, RestoreCheck } from "../../src/restore/types";
import type { RestoreState, Status } from "../../src/service/types";
import { FakeService } from "./fakeService";

const json = (status: number, value: unknown): IpcResponse => ({ status, body: `${JSON.stringify(value)}\n` });
const failure = (text: string) => json(500, { error: text });

/**
 * The fake service with the restore side, the passphrase change, the folder
 * picker and the desktop program's update commands added. Every other message
 * goes to the core fake, whose status it extends with `restores`.
 */
export class FakeDesktop {
  readonly svc = new FakeService();
  /** Points per job, newest first. */
  points: Record<string, Point[]> = {};
  /** Entries per point key, then per folder path ("" at the top). */
  trees: Record<string, Record<string, BrowseEntry[]>> = {};
  restores: Record<string, RestoreState> = {};
  /** What the check before a restore answers: by default, that the folder picked holds none of its files. */
  restoreCheck: RestoreCheck = { existing: 0, newer: 0, names: null };
  pointsError = "";
  restoreError = "";
  cancelRestoreError = "";
  changePassphraseError = "";
  /** What the next folder pickers answer, in order; null: closed without a choice. */
  pickerAnswers: Array<string | null> = [];
  pickerTitles: string[] = [];

  appVersion = "0.1.2";
  /** The version that update_check offers, or null. */
  offeredVersion: string | null = null;
  downloadError = "";
  /** The update commands and the restart, in the order they came. */
  updateCalls: string[] = [];

  async command(command: string, args: Record<string, unknown>): Promise<unknown> {
    switch (command) {
      case "dialog_pick_folder":
        this.pickerTitles.push(String(args.title));
        return this.pickerAnswers.shift() ?? null;
      case "app_version":
        return this.appVersion;
      case "update_check":
        this.updateCalls.push("check");
        return this.offeredVersion === null ? null : { version: this.offeredVersion };
      case "update_download":
        this.updateCalls.push(`download ${String(args.version)}`);
        if (this.downloadError) throw this.downloadError;
        return null;
      case "update_install":
        this.updateCalls.push(`install ${String(args.version)}`);
        return null;
      case "process_restart":
        this.updateCalls.push("restart");
        return null;
      case "ipc_get":
      case "ipc_post": {
        const method = command === "ipc_get" ? "GET" : "POST";
        const path = String(args.path);
        const mine = this.answer(method, path, args.body as string | undefined);
        if (mine) {
          this.svc.sent.push({ method, path, body: args.body as string | undefined });
          return mine;
        }
        const answer = (await this.svc.command(command, args)) as IpcResponse;
        return path === "/v1/status" ? this.withRestores(answer) : answer;
      }
      default:
        return this.svc.command(command, args);
    }
  }

  /** A running restore as the service starts it. */
  running(job: string, out: string, progress: Partial<RestoreState["progress"]> = {}): RestoreState {
    return {
      job,
      out,
      point: this.points[job]?.[0]?.key ?? "",
      folder: "",
      status: "running",
      started: "2026-12-14T12:00:00+01:00",
      finished: "0001-01-01T00:00:00Z",
      progress: { filesDone: 0, filesTotal: 0, bytesDone: 0, bytesTotal: 0, ...progress },
    };
  }

  private withRestores(answer: IpcResponse): IpcResponse {
    if (answer.status !== 200 || Object.keys(this.restores).length === 0) return answer;
    const status = JSON.parse(answer.body) as Status;
    return json(200, { ...status, restores: this.restores });
  }

  private answer(method: string, path: string, body: string | undefined): IpcResponse | null {
    if (!this.svc.reachable) return null;
    const url = new URL(path, "http://velatrad");
    const route = `${method} ${url.pathname}`;
    const query = (name: string) => url.searchParams.get(name) ?? "";
    if (route === "GET /v1/points") {
      if (this.pointsError) return failure(this.pointsError);
      const list = this.points[query("job")] ?? [];
      return json(200, list.length ? list : null);
    }
    if (route === "GET /v1/browse") {
      const entries = this.trees[query("point")]?.[query("dir")];
      if (!entries) return failure(`restore: la carpeta ${query("dir")} no existe en el punto`);
      return json(200, entries.length ? entries : null);
    }
    if (route === "POST /v1/restore/check") return json(200, this.restoreCheck);
    if (route === "POST /v1/restore") {
      if (this.restoreError) return failure(this.restoreError);
      const req = JSON.parse(body ?? "{}") as { job: string; out: string };
      return json(200, { restoring: req.job });
    }
    const cancel = /^\/v1\/restore\/([^/]+)\/cancel$/.exec(url.pathname);
    if (method === "POST" && cancel) {
      if (this.cancelRestoreError) return failure(this.cancelRestoreError);
      return json(200, { cancelled: decodeURIComponent(cancel[1]) });
    }
    if (route === "POST /v1/change-passphrase") {
      if (this.changePassphraseError) return failure(this.changePassphraseError);
      this.svc.passphrase = String(JSON.parse(body ?? "{}").new ?? "");
      return json(200, { changed: true });
    }
    return null;
  }
}
