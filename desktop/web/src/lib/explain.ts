// What a failure means for the user, read from the text the service reports (its runs,
// restores and checks carry the text alone): a plain sentence for the failures a user can do
// something about. Anything else is shown as it came.

export type FailureKind = "locked" | "disk-full" | "bucket-missing" | "credentials" | "permission" | "unreachable";

export interface Explanation {
  kind: FailureKind;
  /** A few words for a one-line summary ("sin espacio en el disco"). */
  short: string;
  /** What happened and what to do, in one or two sentences. */
  sentence: string;
}

const EXPLANATIONS: Record<FailureKind, Omit<Explanation, "kind">> = {
  locked: {
    short: "Velatra está bloqueado",
    sentence: "Velatra está bloqueado: escribe tu passphrase para que las copias vuelvan a ejecutarse.",
  },
  "disk-full": {
    short: "sin espacio en el disco",
    sentence: "No queda espacio en el disco donde se escribe. Libera sitio o elige otro destino, y vuelve a intentarlo.",
  },
  "bucket-missing": {
    short: "el bucket no existe",
    sentence: "El bucket no existe en ese servicio (o tiene otro nombre). Créalo o elige otro en la copia.",
  },
  credentials: {
    short: "usuario o clave rechazados",
    sentence:
      "El destino ha rechazado el usuario o la clave. Revísalos en la copia: «editar», paso Dónde, «credenciales».",
  },
  permission: {
    short: "sin permiso",
    sentence: "Falta permiso para escribir o leer ahí. Revisa los permisos de la carpeta o de la cuenta del destino.",
  },
  unreachable: {
    short: "no se llega al destino",
    sentence:
      "No se llega al destino: puede que el disco esté desconectado o que no haya red. Conéctalo y vuelve a intentarlo.",
  },
};

// In order: the first that matches decides. Credentials come before permission, since a
// refused login often says "permission denied" too (SSH), and the bucket before both.
const PATTERNS: ReadonlyArray<[FailureKind, RegExp]> = [
  ["locked", /equipo está bloqueado|hace falta la passphrase/i],
  ["disk-full", /no space left|\benospc\b|disk full|disco lleno|sin espacio|quota exceeded|insufficient storage|not enough space/i],
  ["bucket-missing", /nosuchbucket|el bucket no existe|bucket does not exist/i],
  [
    "credentials",
    /signaturedoesnotmatch|invalidaccesskeyid|expiredtoken|invalidtoken|la clave secreta no corresponde|no conoce la clave de acceso|token de sesión|http 401|\bunauthori[sz]ed\b|authenticat(ion|e) fail|failed to authenticate|unable to authenticate|login incorrect|incorrect (password|login)|invalid credentials|logon_failure|permission denied \(publickey/i,
  ],
  ["permission", /permission denied|\beacces\b|access ?denied|operation not permitted|\beperm\b|read-only file system|sin permiso|http 403/i],
  [
    "unreachable",
    /no such file or directory|\benoent\b|not mounted|no route to host|connection refused|network is unreachable|could ?n[o']t (resolve|connect)|name or service not known|timed out|\btimeout\b|connection reset|host is down|no such device|no se pudo conectar|http 50[234]\b/i,
  ],
];

/** The explanation of a failure's text, or null when it is not one the user can act on. */
export function explainFailure(text: string | null | undefined): Explanation | null {
  if (!text) return null;
  for (const [kind, pattern] of PATTERNS) {
    if (pattern.test(text)) return { kind, ...EXPLANATIONS[kind] };
  }
  return null;
}
