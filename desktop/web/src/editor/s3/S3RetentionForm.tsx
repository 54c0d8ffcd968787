// The retention of an S3 destination the job already has, changed where it
// is: the retention belongs to the bucket, so nothing of the job changes.

import type { DestConfig } from "../records";
import { listName } from "../destinations/providers";
import { stepHeading, stepIntro } from "../ui";
import { RetentionPanel } from "./Retention";
import type { S3Creds } from "./rules";

function credsOfDest(d: DestConfig): S3Creds {
  const creds: S3Creds = { endpoint: d.endpoint ?? "", accessKeyId: d.accessKeyId ?? "", secretAccessKey: d.secretAccessKey ?? "" };
  if (d.region) creds.region = d.region;
  return creds;
}

export function S3RetentionForm({ dest, onClose }: { dest: DestConfig; onClose: () => void }) {
  return (
    <div>
      <h2 style={stepHeading}>{`Retención de «${listName(dest)}»`}</h2>
      <p style={stepIntro}>
        {`La retención es del bucket «${dest.bucket ?? ""}»: se cambia aquí mismo y vale para lo que se guarde a partir de ahora. El destino sigue en la copia tal como está.`}
      </p>
      <RetentionPanel creds={credsOfDest(dest)} bucket={dest.bucket ?? ""} />
      <div style={{ display: "flex", justifyContent: "flex-end", marginTop: 18 }}>
        <button type="button" class="primary" onClick={onClose}>
          Hecho
        </button>
      </div>
    </div>
  );
}
