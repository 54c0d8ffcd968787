// The window's two service commands, done in Node over the service's Unix
// socket, so browser tests can drive the page against a real service. One
// connection per request, a fixed request text, the answer read to the end.
import { connect } from "node:net";
import { getSystemErrorMap } from "node:util";
import type { IpcResponse } from "../../src/native/native";
import type { NativeHandler } from "./harness";

/** "no such file or directory (os error 2)" for a Node system error. */
function systemErrorText(e: NodeJS.ErrnoException): string {
  const errno = typeof e.errno === "number" ? e.errno : undefined;
  const known = errno !== undefined ? getSystemErrorMap().get(errno) : undefined;
  if (!known || errno === undefined) return e.message;
  return `${known[1]} (os error ${-errno})`;
}

function requestText(method: string, path: string, body: string | undefined): Buffer {
  const payload = Buffer.from(body ?? "", "utf8");
  const head =
    `${method} ${path} HTTP/1.1\r\n` +
    "Host: velatrad\r\n" +
    "Content-Type: application/json\r\n" +
    `Content-Length: ${payload.length}\r\n` +
    "Connection: close\r\n" +
    "\r\n";
  return Buffer.concat([Buffer.from(head, "utf8"), payload]);
}

/** Undoes a chunked transfer coding announced in `head`; stops quietly at the first fault. */
export function decodeChunkedBody(head: string, body: Buffer): Buffer {
  const chunked = head
    .split("\n")
    .map((l) => l.replace(/\r$/, ""))
    .some((l) => l.toLowerCase().startsWith("transfer-encoding:") && l.toLowerCase().includes("chunked"));
  if (!chunked) return body;
  const out: Buffer[] = [];
  let rest = body;
  for (;;) {
    const eol = rest.indexOf("\r\n");
    if (eol < 0) break;
    const sizeText = rest.subarray(0, eol).toString("latin1").trim();
    if (!/^\+?[0-9a-fA-F]+$/.test(sizeText)) break;
    const size = BigInt(`0x${sizeText.replace(/^\+/, "")}`);
    if (size === 0n || size > BigInt(rest.length - eol - 2)) break;
    const start = eol + 2;
    const end = start + Number(size);
    out.push(rest.subarray(start, end));
    rest = rest.subarray(Math.min(end + 2, rest.length));
  }
  return Buffer.concat(out);
}

/** Splits a whole HTTP answer into its status and its body text. */
export function parseAnswer(raw: Buffer): IpcResponse {
  const split = raw.indexOf("\r\n\r\n");
  const headBytes = split < 0 ? raw : raw.subarray(0, split);
  const bodyBytes = split < 0 ? Buffer.alloc(0) : raw.subarray(split + 4);
  const head = headBytes.toString("utf8");
  const statusLine = head.split("\n")[0].replace(/\r$/, "");
  const word = statusLine.trim().split(/\s+/)[1];
  if (word === undefined || !/^\+?\d+$/.test(word) || Number(word) > 65535) {
    throw "respuesta HTTP ilegible del daemon";
  }
  return { status: Number(word), body: decodeChunkedBody(head, bodyBytes).toString("utf8") };
}

/** One exchange with the service on `socketPath`. Failures are thrown as texts, as the window sends them. */
export function pipeRequest(socketPath: string, method: "GET" | "POST", path: string, body?: string): Promise<IpcResponse> {
  return new Promise((resolve, reject) => {
    const received: Buffer[] = [];
    let connected = false;
    const socket = connect(socketPath);
    socket.on("connect", () => {
      connected = true;
      socket.write(requestText(method, path, body));
    });
    socket.on("data", (d) => received.push(d));
    socket.on("error", (e: NodeJS.ErrnoException) => {
      if (!connected) reject(`no se pudo conectar con velatrad en ${socketPath}: ${systemErrorText(e)}`);
      else if (received.length === 0) reject(systemErrorText(e));
      // After some bytes, a broken stream ends the answer: what arrived is used on close.
    });
    socket.on("close", () => {
      if (!connected) return;
      try {
        resolve(parseAnswer(Buffer.concat(received)));
      } catch (e) {
        reject(e);
      }
    });
  });
}

/** A native layer for the page that talks to the service on VELATRA_PIPE (or `socketPath`). */
export function pipeShim(socketPath = process.env.VELATRA_PIPE ?? "", clipboard: string[] = []): NativeHandler {
  return async (command, args) => {
    switch (command) {
      case "ipc_get":
        return pipeRequest(socketPath, "GET", String(args.path));
      case "ipc_post":
        return pipeRequest(socketPath, "POST", String(args.path), args.body == null ? undefined : String(args.body));
      case "clipboard_write_text":
        clipboard.push(String(args.text));
        return null;
      default:
        throw `orden desconocida: ${command}`;
    }
  };
}
