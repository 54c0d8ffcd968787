// What a failure means for the user, read from the text the service reports (its runs,
// restores and checks carry the text alone): a plain sentence for the failures a user can do
// something about. Anything else is shown as it came.

export type FailureKind =
  | "locked"
  | "wrong-secret"
  | "disk-full"
  | "bucket-missing"
  | "redirect"
  | "credentials"
  | "read-only"
  | "permission"
  | "not-a-folder"
  | "damaged"
  | "unreachable"
  | "technical";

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
  "wrong-secret": {
    short: "la passphrase o la clave no es correcta",
    sentence: "La passphrase o la clave de recuperación no es correcta. Revísala y vuelve a escribirla.",
  },
  "disk-full": {
    short: "sin espacio en el disco",
    sentence: "No queda espacio en el disco donde se escribe. Libera sitio o elige otro destino, y vuelve a intentarlo.",
  },
  "bucket-missing": {
    short: "el bucket no existe",
    sentence: "El bucket no existe en ese servicio (o tiene otro nombre). Créalo o elige otro en la copia.",
  },
  redirect: {
    short: "la dirección del servicio no es la del bucket",
    sentence:
      "El servicio contesta desde otra dirección: el endpoint o la región no son los de ese bucket. Revísalos en el destino.",
  },
  credentials: {
    short: "usuario o clave rechazados",
    sentence:
      "El destino ha rechazado el usuario o la clave. Revísalos en la copia: «editar», paso Dónde, «credenciales».",
  },
  "read-only": {
    short: "el disco solo admite lectura",
    sentence:
      "El disco solo admite lectura (está protegido contra escritura o conectado así). Quita la protección o elige otro destino.",
  },
  permission: {
    short: "sin permiso",
    sentence: "Falta permiso para escribir o leer ahí. Revisa los permisos de la carpeta o de la cuenta del destino.",
  },
  "not-a-folder": {
    short: "hay un fichero donde debe haber una carpeta",
    sentence:
      "Donde Velatra necesita una carpeta hay un fichero. Revisa esa ruta: quizá se copió o se renombró algo encima.",
  },
  damaged: {
    short: "datos dañados o de otro equipo",
    sentence: "Lo guardado en el destino está dañado o no es de este equipo: no se puede abrir con sus claves.",
  },
  unreachable: {
    short: "no se llega al destino",
    sentence:
      "No se llega al destino: puede que el disco esté desconectado o que no haya red. Conéctalo y vuelve a intentarlo.",
  },
  technical: {
    short: "error técnico",
    sentence: "Ha fallado algo que Velatra no sabe explicar mejor; los detalles técnicos pueden ayudar a encontrar la causa.",
  },
};

// In order: the first that matches decides. Credentials come before permission, since a
// refused login often says "permission denied" too (SSH), and the bucket before both.
const PATTERNS: ReadonlyArray<[FailureKind, RegExp]> = [
  ["locked", /equipo está bloqueado|hace falta la passphrase/i],
  ["wrong-secret", /passphrase o (la )?clave de recuperación no es correcta/i],
  ["disk-full", /no space left|\benospc\b|disk (is )?full|disco lleno|sin espacio|quota exceeded|insufficient storage|not enough space/i],
  ["bucket-missing", /nosuchbucket|el bucket no existe|bucket does not exist/i],
  ["redirect", /http 30[1278]\b|permanentredirect|temporaryredirect|authorizationheadermalformed/i],
  [
    "credentials",
    /signaturedoesnotmatch|invalidaccesskeyid|expiredtoken|invalidtoken|la clave secreta no corresponde|no conoce la clave de acceso|token de sesión|http 401|\bunauthori[sz]ed\b|authenticat(ion|e) fail|failed to authenticate|unable to authenticate|login incorrect|incorrect (password|login)|invalid credentials|logon_failure|permission denied \(publickey/i,
  ],
  ["read-only", /read-only file system|\berofs\b|solo lectura/i],
  ["permission", /permission denied|\beacces\b|access ?denied|operation not permitted|\beperm\b|sin permiso|http 403/i],
  ["not-a-folder", /not a directory|\benotdir\b/i],
  ["damaged", /autenticación fallida|message authentication failed|descifrar|corrupt/i],
  [
    "unreachable",
    /no such file or directory|\benoent\b|not mounted|no route to host|connection refused|network is unreachable|could ?n[o']t (resolve|connect)|name or service not known|timed out|\btimeout\b|connection reset|host is down|no such device|no se pudo conectar|http 50[234]\b/i,
  ],
];

// A failure none of the above knows, told in a system's own English words: the user gets a plain
// sentence in front of it rather than the words alone.
const ENGLISH = /\b(the|failed|couldn'?t|could not|cannot|can't|unable|invalid|unexpected|denied|refused|no such|not found|handshake|errno|directory|connection|dial tcp|timeout|broken pipe|reset by peer|EOF)\b/i;

/**
 * Whether the text opens with a sentence of the service's own, followed by the technical cause
 * ("no se pudo leer el fichero de claves de este equipo, así que …: json: parse error …"): the
 * part before the first ": " is a phrase of several words, none of them a system's English.
 * Short leads are the names of what failed ("destino usb", "sftp", "s3 PutObject").
 */
function opensWithOwnSentence(text: string): boolean {
  const lead = text.split(": ")[0];
  return lead.trim().split(/\s+/).length >= 6 && !ENGLISH.test(lead);
}

/**
 * The explanation of a failure's text, or null when it is already said in plain Spanish (or is
 * empty): the service's own sentences are shown as they are, with their technical cause after them.
 */
export function explainFailure(text: string | null | undefined): Explanation | null {
  // The service's own sentence is closer to what happened than any guess from the words of its
  // cause (a damaged key file on this computer is not damaged data on the destination).
  if (!text || opensWithOwnSentence(text)) return null;
  for (const [kind, pattern] of PATTERNS) {
    if (pattern.test(text)) return { kind, ...EXPLANATIONS[kind] };
  }
  if (ENGLISH.test(text)) return { kind: "technical", ...EXPLANATIONS.technical };
  return null;
}
