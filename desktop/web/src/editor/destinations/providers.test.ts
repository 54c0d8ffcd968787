import { describe, expect, it } from "vitest";
import {
  accountDest,
  clashText,
  credentialFields,
  credentialsReady,
  destinationKey,
  duplicatesText,
  accountReady,
  folderDest,
  kindOf,
  listName,
  oauthDest,
  parsePort,
  PROVIDERS,
  saysMegaMissing,
  serverDest,
  serverReady,
  withCredentials,
  type ServerFields,
} from "./providers";
import type { DestConfig } from "../records";
import { NAS_SFTP_FIELDS, NAS_SFTP_RECORD } from "./testRecords";

describe("providers", () => {
  it("lists the thirteen services in the page's order, each with its form", () => {
    expect(PROVIDERS.map((p) => p.id)).toEqual([
      "fs", "smb", "wasabi", "s3", "b2", "azureblob", "mega", "sftp", "ftp", "webdav", "onedrive", "drive", "dropbox",
    ]);
    expect(PROVIDERS.map((p) => kindOf(p.id))).toEqual([
      "fs", "server", "s3", "s3", "account", "account", "account", "server", "server", "server", "oauth", "oauth", "oauth",
    ]);
  });

  it("recognises the bridge's text for a storage library without MEGA", () => {
    const failed = (detail: string) => ({ ok: false, immutable: false, detail });
    expect(
      saysMegaMissing(
        failed(
          'remote: el sidecar murió al arrancar: velatra-remote: abriendo el remote :mega,user=…,pass=…:…: el rclone instalado no incluye el backend "mega" (falta en esta compilación de rclone)',
        ),
      ),
    ).toBe(true);
    expect(saysMegaMissing(failed('didn\'t find backend called "mega"'))).toBe(true);
    expect(saysMegaMissing(failed("mega: login failed: contraseña incorrecta"))).toBe(false);
    expect(saysMegaMissing({ ok: true, immutable: false, detail: 'backend "mega"' })).toBe(false);
    expect(saysMegaMissing(undefined)).toBe(false);
  });
});

describe("destination records", () => {
  it("a picked folder is named after its last part", () => {
    expect(folderDest("E:\\Copias")).toEqual({ type: "fs", path: "E:\\Copias", id: "Copias" });
    expect(folderDest("/media/usb/copias/")).toEqual({ type: "fs", path: "/media/usb/copias/", id: "copias" });
    expect(folderDest("E:\\")).toEqual({ type: "fs", path: "E:\\", id: "E:" });
  });

  it.each<[string, { port: number; valid: boolean }]>([
    ["", { port: 0, valid: true }],
    ["  ", { port: 0, valid: true }],
    ["22", { port: 22, valid: true }],
    [" 2222 ", { port: 2222, valid: true }],
    ["1", { port: 1, valid: true }],
    ["65535", { port: 65535, valid: true }],
    ["0", { port: 0, valid: false }],
    ["65536", { port: 65536, valid: false }],
    ["-1", { port: 0, valid: false }],
    ["22.5", { port: 0, valid: false }],
    ["1e3", { port: 0, valid: false }],
    ["abc", { port: 0, valid: false }],
  ])("port text %j", (text, expected) => {
    expect(parsePort(text)).toEqual(expected);
  });

  const server = (over: Partial<ServerFields>): ServerFields => ({
    host: "nas.local",
    port: "",
    user: "ana",
    pass: "",
    remotePath: "",
    id: "",
    ...over,
  });

  it("server records leave out what is empty", () => {
    expect(serverDest("sftp", NAS_SFTP_FIELDS)).toEqual(NAS_SFTP_RECORD);
    expect(serverDest("webdav", server({ host: "https://nube.ejemplo.es/remote.php/dav/files/ana", user: "", port: "80" }))).toEqual({
      type: "bridge",
      protocol: "webdav",
      host: "https://nube.ejemplo.es/remote.php/dav/files/ana",
    });
  });

  it.each<[string, Parameters<typeof serverReady>[0], Partial<ServerFields>, boolean]>([
    ["sftp with host and user", "sftp", {}, true],
    ["sftp without user", "sftp", { user: "" }, false],
    ["sftp without host", "sftp", { host: "" }, false],
    ["sftp with a port out of range", "sftp", { port: "70000" }, false],
    ["smb with its port", "smb", { port: "445" }, true],
    ["webdav with a URL alone", "webdav", { user: "", port: "x" }, true],
  ])("%s: ready %s", (_name, protocol, over, ready) => {
    expect(serverReady(protocol, server(over))).toBe(ready);
  });

  it("account records and readiness", () => {
    expect(accountDest("b2", { user: "k", pass: "s", remotePath: "mi-bucket/este-pc", id: "" })).toEqual({
      type: "bridge",
      protocol: "b2",
      user: "k",
      pass: "s",
      remotePath: "mi-bucket/este-pc",
    });
    expect(accountReady({ user: "k", pass: "", remotePath: "", id: "" })).toBe(false);
    expect(accountReady({ user: "k", pass: "s", remotePath: "", id: "" })).toBe(true);
  });

  it("a linked account keeps the token as the password and the client under its own names", () => {
    expect(
      oauthDest("onedrive", {
        link: { token: '{"access_token":"x"}', driveId: "b!1", driveType: "personal", clientId: "cid", clientSecret: "cs" },
        remotePath: "Velatra/este-pc",
        id: "OneDrive",
      }),
    ).toEqual({
      type: "bridge",
      protocol: "onedrive",
      pass: '{"access_token":"x"}',
      driveId: "b!1",
      driveType: "personal",
      oauthClientId: "cid",
      oauthClientSecret: "cs",
      remotePath: "Velatra/este-pc",
      id: "OneDrive",
    });
    expect(oauthDest("dropbox", { link: { token: "t" }, remotePath: "", id: "" })).toEqual({
      type: "bridge",
      protocol: "dropbox",
      pass: "t",
    });
  });

  it("the list names a destination without id, path, bucket or host by its service", () => {
    expect(listName({ type: "bridge", protocol: "mega", user: "a@b.c" })).toBe("mega");
    expect(listName({ type: "s3", bucket: "b", id: "" })).toBe("b");
  });
});

describe("destination names, as the service keys them", () => {
  it.each<[DestConfig, string]>([
    [{ type: "fs", path: "E:\\Copias", id: "USB" }, "USB"],
    [{ type: "fs", path: "/media/usb" }, "fs:/media/usb"],
    [{ type: "s3", endpoint: "https://s3.example", bucket: "b", prefix: "p/" }, "s3:https://s3.example/b/p/"],
    [{ type: "s3", endpoint: "https://s3.example", bucket: "b" }, "s3:https://s3.example/b/"],
    [{ type: "bridge", remote: "mi-nube:copias" }, "bridge:mi-nube:copias"],
    [{ type: "bridge", protocol: "sftp", user: "ana", host: "nas.local", remotePath: "copias" }, "sftp:ana@nas.local/copias"],
    [{ type: "bridge", protocol: "webdav", host: "https://nube/dav" }, "webdav:@https://nube/dav/"],
  ])("%j is %j", (dest, key) => {
    expect(destinationKey(dest)).toBe(key);
  });

  const wasabi: DestConfig = { type: "s3", id: "Wasabi", endpoint: "https://s3.wasabisys.com", bucket: "copias" };

  it("refuses a second destination under a taken name, naming it, and points an S3 bucket to its retention", () => {
    expect(clashText({ ...wasabi, bucket: "otro" }, [wasabi])).toMatch(/^Ya hay un destino «Wasabi» en esta copia\. Ponle otro nombre: /);
    expect(clashText({ ...wasabi, bucket: "otro" }, [wasabi])).not.toContain("retención");
    expect(clashText(wasabi, [wasabi])).toContain("usa «retención» en la lista de destinos");
    expect(clashText({ ...wasabi, id: "Wasabi 2" }, [wasabi])).toBe("");
    // Unnamed destinations clash by place: the same folder twice.
    expect(clashText({ type: "fs", path: "/media/usb" }, [{ type: "fs", path: "/media/usb" }])).toContain("«/media/usb»");
    expect(clashText({ type: "fs", path: "/media/usb" }, [{ type: "fs", path: "/media/otro" }])).toBe("");
  });

  it("finds a repeated name among listed destinations", () => {
    expect(duplicatesText([wasabi, { type: "fs", path: "/x", id: "Wasabi" }])).toMatch(/^Hay dos destinos «Wasabi» en esta copia: /);
    expect(duplicatesText([wasabi, { ...wasabi, id: "" }])).toBe("");
    expect(duplicatesText([])).toBe("");
  });
});

describe("credentials of a listed destination", () => {
  it.each<[string, DestConfig, ReturnType<typeof credentialFields>]>([
    ["S3", { type: "s3", bucket: "b" }, { user: "Access key", pass: "Secret key" }],
    ["B2", { type: "bridge", protocol: "b2" }, { user: "keyID", pass: "applicationKey" }],
    ["SFTP", { type: "bridge", protocol: "sftp", host: "nas" }, { user: "Usuario", pass: "Contraseña" }],
    ["OneDrive", { type: "bridge", protocol: "onedrive" }, "oauth"],
    ["a folder has none", { type: "fs", path: "/media/usb" }, null],
    ["a remote of the storage library's own file has none here", { type: "bridge", remote: "mio:" }, null],
  ])("%s", (_name, dest, fields) => {
    expect(credentialFields(dest)).toEqual(fields);
  });

  it("changes only the credentials and keeps every other member", () => {
    const dest: DestConfig = { type: "s3", id: "Wasabi", endpoint: "https://e", bucket: "b", accessKeyId: "OLD", secretAccessKey: "x", throttleMbps: 5 };
    expect(withCredentials(dest, { accessKeyId: "NEW", secretAccessKey: "y" })).toEqual({ ...dest, accessKeyId: "NEW", secretAccessKey: "y" });
  });

  it("keeps a nameless destination's identity when its user changes, and drops an emptied password", () => {
    const dest: DestConfig = { type: "bridge", protocol: "sftp", host: "nas.local", user: "ana", pass: "x", remotePath: "copias" };
    const changed = withCredentials(dest, { user: "ana2", pass: "" });
    expect(destinationKey(changed)).toBe(destinationKey(dest));
    expect(changed).toEqual({ type: "bridge", protocol: "sftp", host: "nas.local", user: "ana2", remotePath: "copias", id: "sftp:ana@nas.local/copias" });
    // With a name, or with the same user, nothing is added.
    expect(withCredentials({ ...dest, id: "NAS" }, { user: "ana2" }).id).toBe("NAS");
    expect(withCredentials(dest, { pass: "nueva" }).id).toBeUndefined();
  });

  it("is ready to be checked with what each kind needs", () => {
    expect(credentialsReady({ type: "s3" }, "AK", "")).toBe(false);
    expect(credentialsReady({ type: "bridge", protocol: "mega" }, "ana@x", "")).toBe(false);
    expect(credentialsReady({ type: "bridge", protocol: "sftp" }, "ana", "")).toBe(true);
    expect(credentialsReady({ type: "bridge", protocol: "sftp" }, "", "x")).toBe(false);
    expect(credentialsReady({ type: "bridge", protocol: "webdav" }, "", "")).toBe(true);
  });
});
