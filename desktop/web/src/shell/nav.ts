/** The views of the main shell, in the navigation's order. */
export const NAV_ITEMS = [
  { id: "inicio", label: "Inicio" },
  { id: "recuperar", label: "Recuperar" },
  { id: "actividad", label: "Actividad" },
  { id: "ajustes", label: "Ajustes" },
] as const;

export type ViewId = (typeof NAV_ITEMS)[number]["id"];

/** The job editor: closed, open for a new job, or open for a stored job. */
export type EditorState = { kind: "cerrado" } | { kind: "nuevo" } | { kind: "editar"; id: string };
