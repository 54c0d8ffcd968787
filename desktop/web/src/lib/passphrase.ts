// Word list for generated passphrases: 256 Spanish nouns, so one random byte
// picks one word. Plain ASCII so a passphrase types the same on any keyboard.
export const PASSPHRASE_WORDS: readonly string[] = [
  "abeto", "abrigo", "aceite", "acero", "aguja", "ajedrez", "alamo", "aldea",
  "alfombra", "almendra", "altura", "amigo", "ancla", "anillo", "antena", "anzuelo",
  "aroma", "arroyo", "asado", "astro", "atlas", "avena", "avion", "azucar",
  "bahia", "balcon", "ballena", "bambu", "banco", "barco", "barril", "baston",
  "batalla", "baul", "bellota", "biblioteca", "bigote", "billete", "bosque", "botella",
  "boton", "brisa", "brujula", "buho", "burbuja", "caballo", "cabana", "cable",
  "cactus", "cadena", "cajon", "calle", "camino", "campana", "canela", "canoa",
  "cantera", "capa", "caracol", "carbon", "carpeta", "carreta", "cascada", "castillo",
  "cebolla", "cedro", "cereza", "cesta", "chaleco", "charco", "chimenea", "chispa",
  "ciervo", "cinta", "ciruela", "cisne", "clavel", "cobre", "cohete", "colina",
  "cometa", "comida", "concha", "conejo", "copa", "coral", "corbata", "cordel",
  "corona", "cortina", "costa", "cristal", "cuaderno", "cuchara", "cuenco", "cuerda",
  "cueva", "cumbre", "dado", "dedal", "delfin", "diamante", "dibujo", "diente",
  "dique", "domingo", "dorado", "dragon", "ducha", "duende", "dulce", "duna",
  "eco", "eje", "elefante", "embudo", "encina", "enebro", "escala", "escudo",
  "espejo", "espiga", "esquina", "estatua", "estrella", "estufa", "farol", "faro",
  "fresa", "fuente", "fuego", "gaita", "galleta", "gancho", "garza", "gaviota",
  "globo", "gorra", "gota", "granero", "granizo", "grillo", "grieta", "guante",
  "guinda", "guitarra", "harina", "hebilla", "helecho", "hielo", "hierro", "hilo",
  "hoguera", "hoja", "hongo", "horizonte", "hormiga", "horno", "hueso", "huerto",
  "humo", "iman", "isla", "jabali", "jabon", "jarra", "jardin", "jinete",
  "junco", "koala", "ladrillo", "lagarto", "lago", "lamina", "lampara", "lana",
  "lancha", "laurel", "lazo", "lechuza", "lente", "letra", "libro", "liebre",
  "lienzo", "lima", "limon", "linterna", "lirio", "llave", "lluvia", "lobo",
  "loma", "loro", "lucero", "luna", "madera", "maleta", "manzana", "mapa",
  "marco", "marea", "marfil", "mariposa", "martillo", "melon", "membrillo", "menta",
  "mesa", "meseta", "miel", "mimbre", "mirador", "molino", "moneda", "monte",
  "mora", "morral", "mosaico", "muelle", "muralla", "musgo", "naranja", "nave",
  "nevada", "nido", "niebla", "nogal", "nube", "nudo", "nutria", "oasis",
  "ola", "olivo", "olmo", "orilla", "oro", "oso", "ostra", "oveja",
  "pajaro", "paleta", "palma", "pan", "panal", "pantano", "papel", "parra",
  "pastel", "patio", "pecera", "pelota", "pera", "perla", "pesa", "pez",
];

/** Fills and returns n secure random bytes. */
export type RandomBytes = (n: number) => Uint8Array;

const secureRandomBytes: RandomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

/** Words picked by one random byte each, joined with "-" (six words: 48 bits). */
export function generatePassphrase(words = 6, random: RandomBytes = secureRandomBytes): string {
  const bytes = random(words);
  const picked: string[] = [];
  for (let i = 0; i < words; i++) picked.push(PASSPHRASE_WORDS[bytes[i] % 256]);
  return picked.join("-");
}
