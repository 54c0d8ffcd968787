import { mkdtempSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeService } from "./support/fakeService";
import { openPage, shoot, startHarness, type Harness } from "./support/harness";
import { decodeChunkedBody, parseAnswer, pipeRequest, pipeShim } from "./support/pipeShim";

const dir = mkdtempSync(join(tmpdir(), "velatra-web-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function listen(server: Server | ReturnType<typeof createNetServer>, path: string): Promise<void> {
  return new Promise((resolve) => server.listen(path, resolve));
}

/**
 * An HTTP server on a Unix socket answering from a FakeService, writing each
 * body in two pieces so the answer goes out chunked.
 */
async function serveFake(svc: FakeService, path: string): Promise<Server> {
  const server = createServer(async (req, res) => {
    const parts: Buffer[] = [];
    for await (const p of req) parts.push(p as Buffer);
    const body = Buffer.concat(parts).toString("utf8");
    const command = req.method === "GET" ? "ipc_get" : "ipc_post";
    try {
      const answer = (await svc.command(command, { path: req.url, ...(body ? { body } : {}) })) as {
        status: number;
        body: string;
      };
      res.writeHead(answer.status, { "Content-Type": "application/json" });
      const half = Math.floor(answer.body.length / 2);
      res.write(answer.body.slice(0, half));
      res.end(answer.body.slice(half));
    } catch {
      req.socket.destroy();
    }
  });
  await listen(server, path);
  return server;
}

describe("decodeChunkedBody", () => {
  const head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  it.each<[string, string, string, string]>([
    ["one chunk", head, "5\r\nhello\r\n0\r\n\r\n", "hello"],
    ["header in capitals", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED", "5\r\nhello\r\n0\r\n\r\n", "hello"],
    ["space before the colon: left alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked", "5\r\nhello\r\n0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"],
    ["not chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5", "hello", "hello"],
    ["two chunks", head, "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "hello"],
    ["an incomplete chunk is dropped", head, "3\r\nhel\r\n9\r\nlo\r\n", "hel"],
    ["a chunk extension stops", head, "3\r\nhel\r\n2;x=1\r\nlo\r\n0\r\n\r\n", "hel"],
    ["a chunk cut inside a UTF-8 letter", head, "3\r\nma\xc3\r\n2\r\n\xb1a\r\n0\r\n\r\n", "ma\xc3\xb1a"],
  ])("%s", (_name, h, body, decoded) => {
    expect(decodeChunkedBody(h, Buffer.from(body, "latin1")).toString("latin1")).toBe(decoded);
  });
});

describe("parseAnswer", () => {
  it("takes the status and the body, and refuses an unreadable status line", () => {
    expect(parseAnswer(Buffer.from("HTTP/1.1 404 Not Found\r\n\r\n404 page not found\n"))).toEqual({
      status: 404,
      body: "404 page not found\n",
    });
    expect(parseAnswer(Buffer.from("HTTP/1.1 200 OK\r\nX: y"))).toEqual({ status: 200, body: "" });
    for (const bad of ["HTTP/1.1 OK\r\n\r\n", "HTTP/1.1\r\n\r\n", "", "HTTP/1.1 70000 x\r\n\r\n"]) {
      expect(() => parseAnswer(Buffer.from(bad))).toThrow();
    }
  });
});

describe("pipeRequest", () => {
  it("fails at once with the connection text when nothing listens", async () => {
    const path = join(dir, "nobody.sock");
    await expect(pipeRequest(path, "GET", "/v1/setup")).rejects.toBe(
      `no se pudo conectar con velatrad en ${path}: no such file or directory (os error 2)`,
    );
  });

  it("sends the fixed request text with the body's length in bytes", async () => {
    const path = join(dir, "raw.sock");
    let seen = "";
    const server = createNetServer((socket) => {
      socket.on("data", (d) => {
        seen += d.toString("utf8");
        if (seen.includes("\r\n\r\n") && seen.endsWith("}")) socket.end("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
      });
    });
    await listen(server, path);
    await expect(pipeRequest(path, "POST", "/v1/unlock", '{"secret":"ñ"}')).resolves.toEqual({ status: 200, body: "{}" });
    server.close();
    expect(seen).toBe(
      "POST /v1/unlock HTTP/1.1\r\nHost: velatrad\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n" +
        '{"secret":"ñ"}',
    );
  });
});

describe("the page over the socket shim", () => {
  let h: Harness;
  beforeAll(async () => {
    h = await startHarness();
  });
  afterAll(async () => {
    await h?.close();
  });

  it("sets up the machine through an HTTP service on VELATRA_PIPE and lands on the home view", async () => {
    const svc = new FakeService();
    svc.configured = false;
    const path = join(dir, "velatra.sock");
    const server = await serveFake(svc, path);
    process.env.VELATRA_PIPE = path;
    const clipboard: string[] = [];
    const { page, context, problems } = await openPage(h, pipeShim(undefined, clipboard));
    try {
      await page.getByRole("heading", { name: "Proteger este equipo" }).waitFor();
      await page.locator("#p1").fill("ocho-letras");
      await page.getByLabel("Repítela").fill("ocho-letras");
      await page.getByRole("button", { name: "Crear mis claves" }).click();
      expect(await page.getByTestId("recovery-key").textContent()).toBe(svc.recoveryKey);
      await page.getByRole("button", { name: "Copiar" }).click();
      expect(clipboard).toEqual([svc.recoveryKey]);
      await page.getByLabel("La he apuntado en un lugar seguro").check();
      await page.getByRole("button", { name: "Continuar" }).click();
      await page.getByText("Sin copias configuradas todavía.").waitFor();
      await shoot(page, "shim-home");

      // The service goes away: the down screen, then back by itself.
      server.close();
      server.closeAllConnections();
      await page.getByRole("heading", { name: "El servicio de Velatra no responde" }).waitFor();
      const again = await serveFake(svc, path);
      await page.getByText("Sin copias configuradas todavía.").waitFor();
      again.close();
      expect(problems).toEqual([]);
    } finally {
      delete process.env.VELATRA_PIPE;
      await context.close();
    }
  });
});
