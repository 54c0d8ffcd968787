import { native, type IpcResponse, type Native } from "../native/native";

/** A failed answer of the service: its `error` text, or "HTTP " and the status. */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "ServiceError";
  }
}

const KEEP = /[A-Za-z0-9\-_.!~*'()]/;
const utf8 = new TextEncoder();

/**
 * Percent-encodes a value for a path segment or a query value: every UTF-8
 * byte becomes "%XX" except letters, digits and - _ . ! ~ * ' ( ).
 */
export function encodeSegment(value: string): string {
  let out = "";
  for (const byte of utf8.encode(value)) {
    const ch = String.fromCharCode(byte);
    out += byte < 0x80 && KEEP.test(ch) ? ch : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

function errorMessageOf(answer: IpcResponse): string {
  try {
    const parsed: unknown = JSON.parse(answer.body);
    const error = (parsed as { error?: unknown } | null)?.error;
    if (typeof error === "string") return error;
  } catch {
    // Not JSON (the router's plain-text 404/405, an empty body): fall through.
  }
  return `HTTP ${answer.status}`;
}

/** One HTTP exchange with the service per call, through the window's commands. */
export class ServiceClient {
  constructor(private readonly bridge: Native) {}

  get<T>(path: string): Promise<T> {
    return this.request<T>("GET", path);
  }

  post<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>("POST", path, body);
  }

  private async request<T>(method: "GET" | "POST", path: string, body?: unknown): Promise<T> {
    const answer =
      method === "GET"
        ? await this.bridge.ipcGet(path)
        : await this.bridge.ipcPost(path, body === undefined ? undefined : JSON.stringify(body));
    if (answer.status >= 400) throw new ServiceError(errorMessageOf(answer), answer.status);
    return (answer.body === "" ? null : JSON.parse(answer.body)) as T;
  }
}

export const service = new ServiceClient(native);
