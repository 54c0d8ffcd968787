import { afterEach, describe, expect, it } from "vitest";
import { MESSAGE_HANDLER, Native, windowLayer } from "./native";

type Global = { webkit?: unknown };

function installHandler(postMessage: (m: unknown) => Promise<unknown>) {
  (globalThis as Global).webkit = { messageHandlers: { [MESSAGE_HANDLER]: { postMessage } } };
}

afterEach(() => {
  delete (globalThis as Global).webkit;
});

describe("windowLayer", () => {
  it("posts {command, args} to the window's handler and takes a JSON text reply", async () => {
    const sent: unknown[] = [];
    installHandler(async (m) => {
      sent.push(m);
      return '{"status":200,"body":"{}"}';
    });
    await expect(new Native(windowLayer).ipcGet("/v1/setup")).resolves.toEqual({ status: 200, body: "{}" });
    expect(sent).toEqual([{ command: "ipc_get", args: { path: "/v1/setup" } }]);
  });

  it("takes a reply given as a value too", async () => {
    installHandler(async () => ({ status: 404, body: "404 page not found\n" }));
    await expect(new Native(windowLayer).ipcPost("/v1/nada", "{}")).resolves.toEqual({
      status: 404,
      body: "404 page not found\n",
    });
  });

  it("passes the handler's rejection on", async () => {
    installHandler(() => Promise.reject("velatrad en /p está saturado de conexiones"));
    await expect(new Native(windowLayer).ipcGet("/v1/status")).rejects.toBe("velatrad en /p está saturado de conexiones");
  });

  it("fails when the reply is not an answer of the service commands", async () => {
    installHandler(async () => ({ status: "200" }));
    await expect(new Native(windowLayer).ipcGet("/v1/status")).rejects.toThrow("respuesta ilegible");
  });

  it("fails outside the desktop window", async () => {
    await expect(new Native(windowLayer).ipcGet("/v1/status")).rejects.toThrow("ventana de Velatra");
  });

  it("sends clipboard text as its own command", async () => {
    const sent: unknown[] = [];
    installHandler(async (m) => {
      sent.push(m);
      return null;
    });
    await new Native(windowLayer).writeClipboardText("abc");
    expect(sent).toEqual([{ command: "clipboard_write_text", args: { text: "abc" } }]);
  });

  it("asks for one folder, with the title only when given, and reads a closed picker as null", async () => {
    const sent: unknown[] = [];
    const replies = [JSON.stringify("D:\\Fotos"), "null"];
    installHandler(async (m) => {
      sent.push(m);
      return replies.shift();
    });
    const bridge = new Native(windowLayer);
    await expect(bridge.pickFolder("¿Dónde restauro?")).resolves.toBe("D:\\Fotos");
    await expect(bridge.pickFolder()).resolves.toBeNull();
    expect(sent).toEqual([
      { command: "dialog_pick_folder", args: { title: "¿Dónde restauro?" } },
      { command: "dialog_pick_folder", args: {} },
    ]);
  });
});
