// The storage services a job can write to, the texts of their forms, and the
// rules that turn what the forms hold into destination records.

import type { DestConfig, OAuthAnswer, ProbeResult } from "../records";

export type ProviderId =
  | "fs"
  | "smb"
  | "wasabi"
  | "s3"
  | "b2"
  | "azureblob"
  | "mega"
  | "sftp"
  | "ftp"
  | "webdav"
  | "onedrive"
  | "drive"
  | "dropbox";

export interface Provider {
  id: ProviderId;
  label: string;
  hint: string;
  available: boolean;
}

export const PROVIDERS: readonly Provider[] = [
  { id: "fs", label: "Carpeta o disco", hint: "USB, NAS montado", available: true },
  { id: "smb", label: "Carpeta de red (SMB)", hint: "NAS o servidor, sin montar", available: true },
  { id: "wasabi", label: "Wasabi", hint: "S3 inmutable, por regiones", available: true },
  { id: "s3", label: "S3 compatible", hint: "AWS, MinIO, R2…", available: true },
  { id: "b2", label: "Backblaze B2", hint: "keyID y applicationKey", available: true },
  { id: "azureblob", label: "Azure Blob", hint: "cuenta de almacenamiento", available: true },
  { id: "mega", label: "MEGA", hint: "con email y contraseña", available: true },
  { id: "sftp", label: "SFTP", hint: "servidor con SSH", available: true },
  { id: "ftp", label: "FTP", hint: "hosting clásico", available: true },
  { id: "webdav", label: "WebDAV", hint: "Nextcloud, ownCloud", available: true },
  { id: "onedrive", label: "OneDrive", hint: "conectar con tu cuenta", available: true },
  { id: "drive", label: "Google Drive", hint: "conectar con tu cuenta", available: true },
  { id: "dropbox", label: "Dropbox", hint: "conectar con tu cuenta", available: true },
];

export const UNAVAILABLE_HINT = "Disponible en cuanto estén las apps OAuth propias";
export const MEGA_MISSING_HINT = "No disponible: el rclone de este equipo no incluye MEGA";

/**
 * The bridge names a back-end that its storage library was built without in
 * its failure text ("no incluye el backend \"mega\"", or the library's own
 * "didn't find backend called \"mega\""); a check that fails so shows that
 * MEGA cannot work on this computer.
 */
export function saysMegaMissing(probed: ProbeResult | undefined): boolean {
  return !!probed && !probed.ok && /backend (called )?"mega"/i.test(probed.detail);
}

export type AccountProvider = "mega" | "azureblob" | "b2";
export type ServerProvider = "sftp" | "ftp" | "webdav" | "smb";
export type OAuthProvider = "onedrive" | "drive" | "dropbox";

export interface AccountTexts {
  title: string;
  user: string;
  pass: string;
  folder: string;
  example: string;
  note?: string;
}

export const ACCOUNT_TEXTS: Record<AccountProvider, AccountTexts> = {
  mega: {
    title: "MEGA",
    user: "Email de la cuenta",
    pass: "Contraseña",
    folder: "Carpeta dentro de MEGA",
    example: "backups/este-pc",
  },
  azureblob: {
    title: "Azure Blob Storage",
    user: "Cuenta de almacenamiento",
    pass: "Clave de acceso (access key)",
    folder: "Contenedor y carpeta",
    example: "copias/este-pc",
    note: "La clave está en el portal de Azure → cuenta de almacenamiento → Claves de acceso.",
  },
  b2: {
    title: "Backblaze B2",
    user: "keyID",
    pass: "applicationKey",
    folder: "Bucket y carpeta",
    example: "mi-bucket/este-pc",
    note: "Crea la application key en Backblaze → App Keys, con acceso solo a ese bucket.",
  },
};

export const OAUTH_TEXTS: Record<OAuthProvider, { title: string; note: string }> = {
  onedrive: { title: "OneDrive", note: "Vale la cuenta personal o la de empresa (Microsoft 365)." },
  drive: { title: "Google Drive", note: "Se pedirá acceso a los ficheros de tu Drive." },
  dropbox: { title: "Dropbox", note: "Se pedirá acceso a tu Dropbox." },
};

export const SERVER_TITLES: Record<ServerProvider, string> = {
  sftp: "SFTP (servidor con SSH)",
  ftp: "FTP",
  webdav: "WebDAV (Nextcloud, ownCloud…)",
  smb: "Carpeta de red (SMB)",
};

export const DEFAULT_PORTS: Record<Exclude<ServerProvider, "webdav">, string> = { sftp: "22", ftp: "21", smb: "445" };

export function kindOf(id: ProviderId): "fs" | "s3" | "account" | "oauth" | "server" {
  if (id === "fs") return "fs";
  if (id === "wasabi" || id === "s3") return "s3";
  if (id === "mega" || id === "azureblob" || id === "b2") return "account";
  if (id === "onedrive" || id === "drive" || id === "dropbox") return "oauth";
  return "server";
}

/** The record without members left empty (texts, zero numbers, false); `type` always stays. */
export function compact(record: DestConfig): DestConfig {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(record)) {
    if (key === "type" || (value !== "" && value !== 0 && value !== false && value !== undefined && value !== null)) {
      out[key] = value;
    }
  }
  return out as unknown as DestConfig;
}

/** Last non-empty part of a folder path, split at both separators. */
export function lastPart(folder: string): string {
  const parts = folder.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}

/** A picked folder as a destination: "E:\Copias" is {type fs, path "E:\Copias", id "Copias"}. */
export function folderDest(folder: string): DestConfig {
  return compact({ type: "fs", path: folder, id: lastPart(folder) });
}

/**
 * The port field's text: empty is the protocol's default; anything else must
 * be a whole number from 1 to 65535 before the destination can be checked.
 */
export function parsePort(text: string): { port: number; valid: boolean } {
  const trimmed = text.trim();
  if (trimmed === "") return { port: 0, valid: true };
  if (!/^\d+$/.test(trimmed)) return { port: 0, valid: false };
  const port = Number(trimmed);
  return { port, valid: port >= 1 && port <= 65535 };
}

export interface AccountFields {
  user: string;
  pass: string;
  remotePath: string;
  id: string;
}

export function accountDest(protocol: AccountProvider, f: AccountFields): DestConfig {
  return compact({ type: "bridge", protocol, user: f.user, pass: f.pass, remotePath: f.remotePath, id: f.id });
}

export const accountReady = (f: AccountFields) => f.user !== "" && f.pass !== "";

export interface ServerFields {
  host: string;
  port: string;
  user: string;
  pass: string;
  remotePath: string;
  id: string;
}

export function serverDest(protocol: ServerProvider, f: ServerFields): DestConfig {
  const port = protocol === "webdav" ? 0 : parsePort(f.port).port;
  return compact({ type: "bridge", protocol, host: f.host, port, user: f.user, pass: f.pass, remotePath: f.remotePath, id: f.id });
}

export function serverReady(protocol: ServerProvider, f: ServerFields): boolean {
  if (f.host === "") return false;
  if (protocol === "webdav") return true;
  return f.user !== "" && parsePort(f.port).valid;
}

export interface OAuthFields {
  link: OAuthAnswer | null;
  remotePath: string;
  id: string;
}

export function oauthDest(protocol: OAuthProvider, f: OAuthFields): DestConfig {
  return compact({
    type: "bridge",
    protocol,
    pass: f.link?.token ?? "",
    driveId: f.link?.driveId ?? "",
    driveType: f.link?.driveType ?? "",
    oauthClientId: f.link?.clientId ?? "",
    oauthClientSecret: f.link?.clientSecret ?? "",
    remotePath: f.remotePath,
    id: f.id,
  });
}

/** How the destination list names a destination. */
export function listName(dest: DestConfig): string {
  return dest.id || dest.path || dest.bucket || dest.host || dest.protocol || dest.type;
}

/**
 * The name under which the service keeps a destination: in the chunk index
 * (what is already stored there), in reports and in log lines. Two
 * destinations of one job with the same name make every run of that job fail,
 * so the editor never lets a second one in.
 */
export function destinationKey(d: DestConfig): string {
  if (d.id) return d.id;
  if (d.type === "fs") return `fs:${d.path ?? ""}`;
  if (d.type === "bridge") {
    if (d.remote) return `bridge:${d.remote}`;
    return `${d.protocol ?? ""}:${d.user ?? ""}@${d.host ?? ""}/${d.remotePath ?? ""}`;
  }
  return `s3:${d.endpoint ?? ""}/${d.bucket ?? ""}/${d.prefix ?? ""}`;
}

const WHY_NAMES_DIFFER =
  "Velatra distingue los destinos por su nombre (con él sabe qué hay ya guardado en cada uno), y con dos iguales ninguna copia podría ejecutarse.";

/** Why `dest` cannot join `listed`, or "" when it can. */
export function clashText(dest: DestConfig, listed: readonly DestConfig[]): string {
  const key = destinationKey(dest);
  const other = listed.find((d) => destinationKey(d) === key);
  if (!other) return "";
  const retention =
    other.type === "s3" && dest.type === "s3" && other.bucket === dest.bucket
      ? " Para cambiar la retención de ese bucket no hace falta añadirlo otra vez: usa «retención» en la lista de destinos."
      : "";
  return `Ya hay un destino «${listName(other)}» en esta copia. Ponle otro nombre: ${WHY_NAMES_DIFFER}${retention}`;
}

/** Why the listed destinations cannot be saved together, or "" when they can. */
export function duplicatesText(listed: readonly DestConfig[]): string {
  const seen = new Set<string>();
  for (const d of listed) {
    const key = destinationKey(d);
    if (seen.has(key)) return `Hay dos destinos «${listName(d)}» en esta copia: ${WHY_NAMES_DIFFER} Quita uno de los dos.`;
    seen.add(key);
  }
  return "";
}

/** The fields of the credentials a destination has, or null when it has none to change (a folder). */
export function credentialFields(d: DestConfig): { user: string; pass: string } | "oauth" | null {
  if (d.type === "s3") return { user: "Access key", pass: "Secret key" };
  if (d.type !== "bridge" || d.remote || !d.protocol) return null;
  const kind = kindOf(d.protocol as ProviderId);
  if (kind === "oauth") return "oauth";
  if (kind === "account") {
    const texts = ACCOUNT_TEXTS[d.protocol as AccountProvider];
    return { user: texts.user, pass: texts.pass };
  }
  if (kind === "server") return { user: "Usuario", pass: "Contraseña" };
  return null;
}

/** Whether new credentials may be checked: both for a key pair or an account, a user for a server (WebDAV may go without). */
export function credentialsReady(d: DestConfig, user: string, pass: string): boolean {
  if (d.type === "s3" || kindOf(d.protocol as ProviderId) === "account") return user !== "" && pass !== "";
  return d.protocol === "webdav" || user !== "";
}

/**
 * The listed record with new credentials. A destination is known to the service by its name,
 * or, without one, by a key that takes in its user; a changed user then keeps the old key as
 * the name, so that what is already stored there is still recognised as the same destination.
 */
export function withCredentials(d: DestConfig, change: Partial<DestConfig>): DestConfig {
  const next: DestConfig = { ...d, ...change };
  for (const [key, value] of Object.entries(change)) {
    if (value === "" || value === undefined) delete (next as unknown as Record<string, unknown>)[key];
  }
  if (!d.id && destinationKey(next) !== destinationKey(d)) next.id = destinationKey(d);
  return next;
}
