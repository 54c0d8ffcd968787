import { describe, expect, it } from "vitest";
import { explainFailure, type FailureKind } from "./explain";

describe("explainFailure", () => {
  it.each<[string, FailureKind | null]>([
    ["sink: fanout: destino primario lleno: write /media/usb/chunks-files/3b/fe/3bfe.tmp: no space left on device", "disk-full"],
    ["restore: write /home/ana/recuperado/a.txt: No space left on device", "disk-full"],
    ["destino usb: sin espacio", "disk-full"],
    ["s3 PutObject: HTTP 507 Insufficient Storage", "disk-full"],
    [
      "destino wasabi: s3 HeadObject: HTTP 403 SignatureDoesNotMatch: la clave secreta no corresponde a la clave de acceso (request id 17A3F)",
      "credentials",
    ],
    ["s3 ListObjectsV2: HTTP 403 InvalidAccessKeyId: el servidor no conoce la clave de acceso", "credentials"],
    ["sftp: ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password]", "credentials"],
    ["ftp: 530 Login incorrect.", "credentials"],
    ["webdav: HTTP 401 Unauthorized", "credentials"],
    ["s3 HeadBucket: HTTP 404 NoSuchBucket: el bucket no existe", "bucket-missing"],
    ["open /media/usb/copias/keys: permission denied", "permission"],
    ["s3 PutObject: HTTP 403 AccessDenied: Access Denied", "permission"],
    ["mkdir /mnt/nas/copias: read-only file system", "read-only"],
    ["mkdir docs: permission denied", "permission"],
    ["sqlite: database or disk is full", "disk-full"],
    ["store: /media/usb/copias: open .velatra-staging: not a directory", "not-a-folder"],
    ["destino nube: s3 HeadObject: HTTP 302", "redirect"],
    ["s3 ListBuckets: Couldn't connect to server (tras 5 intentos)", "unreachable"],
    ["keyring: la passphrase o clave de recuperación no es correcta", "wrong-secret"],
    ["manifiesto a3f9/manifests-files/1: cryptobox: autenticación fallida", "damaged"],
    ["velatra-remote: NewFs: couldn't connect SSH: dial tcp 10.0.0.5:22: i/o timeout", "unreachable"],
    ["webdav: PROPFIND: the server answered with a malformed body", "technical"],
    ["sftp: unexpected EOF", "technical"],
    ["destino usb: stat /media/ana/USB: no such file or directory", "unreachable"],
    ["sftp: dial tcp 192.168.1.20:22: connect: connection refused", "unreachable"],
    ["s3 PutObject: Could not resolve host: s3.eu-central-1.wasabisys.com", "unreachable"],
    ["s3 PutObject: HTTP 503 SlowDown (tras 5 intentos)", "unreachable"],
    ["el equipo está bloqueado: hace falta la passphrase (o el setup inicial)", "locked"],
    // Already said in plain Spanish: shown as it is.
    ["cancelado por el usuario", null],
    ["ya hay una restauración en curso del job docs", null],
    ["destino no disponible: /media/usb no existe (¿disco desconectado?); no se escribe nada allí", null],
    // The service's own sentence first, its technical cause after: the sentence says more than
    // a generic one would.
    [
      "no se pudo leer el fichero de claves de este equipo, así que este destino sigue sin copia de la clave (se reintenta en la próxima copia): keyring: wrapped.json corrupto: json: parse error at line 1, column 2: invalid literal",
      null,
    ],
    ["bloqueo sin ampliar en 3 objetos del punto m/1 (debe quedar protegido hasta 2027-01-01): s3 PutObjectRetention: HTTP 400 InvalidRequest", null],
    // A short lead names what failed: the English after it still gets the plain sentence.
    ["destino nube: webdav: the server answered with a malformed body", "technical"],
    ["the server could not be reached in a sensible way at all: EOF", "technical"],
    ["", null],
  ])("%j -> %s", (text, kind) => {
    expect(explainFailure(text)?.kind ?? null).toBe(kind);
  });

  it("gives every kind a short phrase and a sentence", () => {
    const found = explainFailure("no space left on device");
    expect(found?.short).toBe("sin espacio en el disco");
    expect(found?.sentence).toMatch(/^No queda espacio/);
  });
});
