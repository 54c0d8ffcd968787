// The page's only way out of its webview. The desktop window registers one
// WebKit script message handler, "velatra", that answers each message
// {command, args} with the command's result, as a value or as its JSON text,
// or rejects with the failure's text. Tests put their own handler in its place.

/** Answer of the two service commands: the HTTP status and the body text. */
export interface IpcResponse {
  status: number;
  body: string;
}

/** Carries one named command with its arguments to the native side. */
export interface NativeLayer {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

export const MESSAGE_HANDLER = "velatra";

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

function windowHandler(): ScriptMessageHandler | undefined {
  const webkit = (globalThis as { webkit?: { messageHandlers?: Record<string, ScriptMessageHandler> } }).webkit;
  return webkit?.messageHandlers?.[MESSAGE_HANDLER];
}

/** The layer of the desktop window: WebKit's message handler with replies. */
export const windowLayer: NativeLayer = {
  async invoke(command, args) {
    const handler = windowHandler();
    if (!handler) throw new Error("esta página solo funciona dentro de la ventana de Velatra");
    const reply = await handler.postMessage({ command, args });
    return typeof reply === "string" ? JSON.parse(reply) : reply;
  },
};

function asIpcResponse(reply: unknown): IpcResponse {
  const r = reply as Partial<IpcResponse> | null;
  if (!r || typeof r.status !== "number" || typeof r.body !== "string") {
    throw new Error("respuesta ilegible de la ventana de Velatra");
  }
  return { status: r.status, body: r.body };
}

/** Typed wrappers over the commands that the page uses. */
export class Native {
  constructor(private readonly layer: NativeLayer) {}

  async ipcGet(path: string): Promise<IpcResponse> {
    return asIpcResponse(await this.layer.invoke("ipc_get", { path }));
  }

  /** `body` is the request's JSON text; left out when the request has none. */
  async ipcPost(path: string, body?: string): Promise<IpcResponse> {
    const args: Record<string, unknown> = { path };
    if (body !== undefined) args.body = body;
    return asIpcResponse(await this.layer.invoke("ipc_post", args));
  }

  async writeClipboardText(text: string): Promise<void> {
    await this.layer.invoke("clipboard_write_text", { text });
  }

  /** The system's folder picker for one folder: the chosen path, or null when closed without a choice. */
  async pickFolder(title?: string): Promise<string | null> {
    const reply = await this.layer.invoke("dialog_pick_folder", title === undefined ? {} : { title });
    if (reply === null || reply === undefined) return null;
    if (typeof reply !== "string") throw new Error("respuesta ilegible de la ventana de Velatra");
    return reply;
  }
}

export const native = new Native(windowLayer);
