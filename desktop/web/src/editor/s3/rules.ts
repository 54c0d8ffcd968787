// Rules of the S3 destination form: Wasabi's regions, bucket names, the
// credentials of the bucket requests and the destination record.

import type { DestConfig } from "../records";
import { compact } from "../destinations/providers";

/** The domain of Wasabi's S3 hosts; each region's host is "s3.<region>." in front of it. */
export const WASABI_DOMAIN = "wasabisys.com";

export interface WasabiRegion {
  label: string;
  region: string;
  endpoint: string;
}

const wasabiEndpoint = (region: string) =>
  region === "us-east-1" ? `https://s3.${WASABI_DOMAIN}` : `https://s3.${region}.${WASABI_DOMAIN}`;

export const WASABI_REGIONS: readonly WasabiRegion[] = (
  [
    ["Ámsterdam (eu-central-1)", "eu-central-1"],
    ["Frankfurt (eu-central-2)", "eu-central-2"],
    ["Milán (eu-south-1)", "eu-south-1"],
    ["Reino Unido (eu-west-1)", "eu-west-1"],
    ["París (eu-west-2)", "eu-west-2"],
    ["Reino Unido (eu-west-3)", "eu-west-3"],
    ["Toronto (ca-central-1)", "ca-central-1"],
    ["Virginia (us-east-1)", "us-east-1"],
    ["Virginia (us-east-2)", "us-east-2"],
    ["Texas (us-central-1)", "us-central-1"],
    ["Oregón (us-west-1)", "us-west-1"],
    ["San José (us-west-2)", "us-west-2"],
    ["Tokio (ap-northeast-1)", "ap-northeast-1"],
    ["Osaka (ap-northeast-2)", "ap-northeast-2"],
    ["Singapur (ap-southeast-1)", "ap-southeast-1"],
    ["Sídney (ap-southeast-2)", "ap-southeast-2"],
  ] as const
).map(([label, region]) => ({ label, region, endpoint: wasabiEndpoint(region) }));

export const WASABI_START_REGION = "eu-central-1";

/**
 * Letters that do not come apart into an ASCII letter and accents, spelt as
 * they are usually written without them.
 */
const LETTERS_WITHOUT_ASCII_BASE: Readonly<Record<string, string>> = {
  ß: "ss",
  æ: "ae",
  œ: "oe",
  ø: "o",
  đ: "d",
  ð: "d",
  ł: "l",
  þ: "th",
  ı: "i",
};

/** Accented letters as their plain ASCII letters: "Portátil" -> "Portatil", "Año" -> "Ano". */
export function transliterate(text: string): string {
  return text
    .normalize("NFKD")
    .replace(/\p{M}+/gu, "")
    .replace(/[ßæœøđðłþı]/gi, (c) => {
      const plain = LETTERS_WITHOUT_ASCII_BASE[c.toLowerCase()];
      return c === c.toLowerCase() ? plain : plain.toUpperCase();
    });
}

/** What the user types, adjusted to S3's rule: "Mis Copias 2025" -> "mis-copias-2025", "Portátil" -> "portatil". */
export function normalizeBucketName(text: string): string {
  return transliterate(text)
    .toLowerCase()
    .replace(/\s+/g, "-")
    .replace(/[^a-z0-9.-]/g, "")
    .replace(/^[.-]+/, "")
    .slice(0, 63);
}

export interface S3Fields {
  name: string;
  region: string;
  endpoint: string;
  accessKeyId: string;
  secretAccessKey: string;
  bucket: string;
}

export interface S3Creds {
  endpoint: string;
  region?: string;
  accessKeyId: string;
  secretAccessKey: string;
}

export function credsOf(f: S3Fields): S3Creds {
  const creds: S3Creds = { endpoint: f.endpoint, accessKeyId: f.accessKeyId, secretAccessKey: f.secretAccessKey };
  if (f.region !== "") creds.region = f.region;
  return creds;
}

/** The destination: named by the name, or by the bucket when the name is empty. */
export function s3Dest(f: S3Fields): DestConfig {
  return compact({
    type: "s3",
    id: f.name || f.bucket,
    endpoint: f.endpoint,
    region: f.region,
    bucket: f.bucket,
    accessKeyId: f.accessKeyId,
    secretAccessKey: f.secretAccessKey,
  });
}

/** The panel's mode for a mode as the storage reports it. */
export function modeOf(reported: string): "governance" | "compliance" {
  return reported.toUpperCase() === "COMPLIANCE" ? "compliance" : "governance";
}

/** The days field's text read as a number; 0 when it is not one. */
export function daysOf(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}
