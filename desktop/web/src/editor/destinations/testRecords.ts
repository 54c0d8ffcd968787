// Test data only (no page code imports it): one server destination as the
// form is filled in and the record the page sends for it, shared by the unit
// tests and the page's browser tests so that both hold the page to one record.
import type { DestConfig } from "../records";
import type { ServerFields } from "./providers";

export const NAS_SFTP_FIELDS: ServerFields = {
  host: "nas.local",
  port: "2222",
  user: "ana",
  pass: "pw",
  remotePath: "backups/este-pc",
  id: "NAS",
};

export const NAS_SFTP_RECORD: DestConfig = {
  type: "bridge",
  protocol: "sftp",
  host: "nas.local",
  port: 2222,
  user: "ana",
  pass: "pw",
  remotePath: "backups/este-pc",
  id: "NAS",
};
