import { describe, expect, it } from "vitest";
import { Native, type NativeLayer } from "../native/native";
import { ServiceClient, ServiceError, encodeSegment } from "./client";

/** A native layer that records each command and answers from a table. */
function recordingLayer(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const layer: NativeLayer = {
    async invoke(command, args) {
      calls.push({ command, args });
      return answer(command, args);
    },
  };
  return { calls, client: new ServiceClient(new Native(layer)) };
}

const answering = (status: number, body: string) => recordingLayer(() => ({ status, body }));

describe("encodeSegment", () => {
  it.each([
    ["fotos", "fotos"],
    ["mis docs", "mis%20docs"],
    ["Fotos 2024/á", "Fotos%202024%2F%C3%A1"],
    ["año", "a%C3%B1o"],
    ["a-b_c.d!e~f*g'h(i)", "a-b_c.d!e~f*g'h(i)"],
    ["a&b=c?d#e%f+g", "a%26b%3Dc%3Fd%23e%25f%2Bg"],
    ["€", "%E2%82%AC"],
    ["😀", "%F0%9F%98%80"],
    ["", ""],
  ])("%j -> %s", (value, encoded) => {
    expect(encodeSegment(value)).toBe(encoded);
  });
});

describe("ServiceClient", () => {
  it("sends GET through ipc_get with the path alone", async () => {
    const { calls, client } = answering(200, '{"configured":true,"locked":false}');
    await expect(client.get("/v1/setup")).resolves.toEqual({ configured: true, locked: false });
    expect(calls).toEqual([{ command: "ipc_get", args: { path: "/v1/setup" } }]);
  });

  it("sends POST through ipc_post with the body's JSON text, and no body argument without one", async () => {
    const { calls, client } = answering(200, '{"unlocked":true}');
    await client.post("/v1/unlock", { secret: "pasa ñ" });
    await client.post("/v1/jobs/x/cancel");
    expect(calls).toEqual([
      { command: "ipc_post", args: { path: "/v1/unlock", body: '{"secret":"pasa ñ"}' } },
      { command: "ipc_post", args: { path: "/v1/jobs/x/cancel" } },
    ]);
  });

  it.each([
    ["the service's error text", 500, '{"error":"x"}\n', "x"],
    ["HTTP and the status for an empty body", 500, "", "HTTP 500"],
    ["HTTP and the status for the router's plain 404", 404, "404 page not found\n", "HTTP 404"],
    ["HTTP and the status for a plain 405", 405, "Method Not Allowed\n", "HTTP 405"],
    ["HTTP and the status for JSON without error", 500, '{"message":"y"}', "HTTP 500"],
    ["HTTP and the status for a non-text error", 500, '{"error":5}', "HTTP 500"],
    ["HTTP and the status for JSON null", 503, "null", "HTTP 503"],
    ["the error text for a status just at 400", 400, '{"error":"mala petición"}', "mala petición"],
  ])("fails with %s", async (_name, status, body, message) => {
    const { client } = answering(status, body);
    const failure = await client.get("/v1/status").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ServiceError);
    expect((failure as ServiceError).message).toBe(message);
    expect((failure as ServiceError).status).toBe(status);
  });

  it("resolves an empty success body to null, and JSON null to null", async () => {
    await expect(answering(200, "").client.get("/v1/runs")).resolves.toBeNull();
    await expect(answering(200, "null\n").client.get("/v1/runs")).resolves.toBeNull();
  });

  it("treats 399 as success", async () => {
    await expect(answering(399, '{"a":1}').client.get("/x")).resolves.toEqual({ a: 1 });
  });

  it("fails with the parser's error when a success body is not JSON", async () => {
    await expect(answering(200, "<html>").client.get("/v1/status")).rejects.toBeInstanceOf(SyntaxError);
  });

  it("passes a failure of the command on unchanged", async () => {
    const { client } = recordingLayer(() => {
      throw "no se pudo conectar con velatrad en /tmp/x: No such file or directory (os error 2)";
    });
    await expect(client.get("/v1/setup")).rejects.toBe(
      "no se pudo conectar con velatrad en /tmp/x: No such file or directory (os error 2)",
    );
  });
});
