import { useState } from "preact/hooks";
import { ActivityView } from "../activity/ActivityView";
import { JobEditor } from "../editor/JobEditor";
import { HomeView } from "../home/HomeView";
import { RestoreView } from "../restore/RestoreView";
import type { Status } from "../service/types";
import { SettingsView } from "../settings/SettingsView";
import { NAV_ITEMS, type EditorState, type ViewId } from "./nav";
import { versionLabel } from "./version";

export interface MainShellProps {
  status: Status;
  refreshNow: () => void;
  /** The view shown first ("inicio" unless given). */
  initialView?: ViewId;
  /** The job the restore view shows first (the first listed unless given). */
  initialJob?: string;
}

function Wordmark() {
  return (
    <div style={{ padding: "0 10px", marginBottom: 20 }}>
      <div style={{ fontSize: 15, fontWeight: 650 }}>
        <span>Vel</span>
        <span style={{ color: "var(--ds-brand)" }}>atra</span>
      </div>
      <div style={{ fontSize: 10, fontWeight: 500, color: "var(--ds-text-3)", letterSpacing: "0.06em" }}>
        BY TOLVENWORKS
      </div>
    </div>
  );
}

/** Navigation column and the current view; opens the job editor over everything. */
export function MainShell({ status, refreshNow, initialView = "inicio", initialJob = "" }: MainShellProps) {
  const [view, setView] = useState<ViewId>(initialView);
  // The job the restore view opens on, when another view sends the user there for it.
  const [restoreJob, setRestoreJob] = useState(initialJob);
  const [editor, setEditor] = useState<EditorState>({ kind: "cerrado" });

  const closeEditor = () => {
    setEditor({ kind: "cerrado" });
    refreshNow();
  };
  const version = status.version ? versionLabel(status.version) : null;

  return (
    <div style={{ display: "flex", height: "100%" }}>
      <nav
        style={{
          width: 200,
          flex: "none",
          borderRight: "1px solid var(--ds-border-soft)",
          padding: "18px 10px",
          display: "flex",
          flexDirection: "column",
          gap: 2,
        }}
      >
        <Wordmark />
        {NAV_ITEMS.map((item) => {
          const current = item.id === view;
          return (
            <button
              key={item.id}
              type="button"
              class="ghost"
              aria-current={current ? "page" : undefined}
              style={{
                textAlign: "left",
                ...(current ? { fontWeight: 600, color: "var(--ds-text)", background: "var(--ds-surface-2)" } : {}),
              }}
              onClick={() => setView(item.id)}
            >
              {item.label}
            </button>
          );
        })}
        <div style={{ flex: 1 }} />
        <button type="button" class="primary" onClick={() => setEditor({ kind: "nuevo" })}>
          Nueva copia
        </button>
        {version ? (
          <div
            class="num"
            title={version.hint}
            style={{
              marginTop: 10,
              fontSize: 10,
              color: "var(--ds-text-3)",
              textAlign: "center",
              whiteSpace: "nowrap",
              overflow: "hidden",
              textOverflow: "ellipsis",
            }}
          >
            {version.text}
          </div>
        ) : null}
      </nav>
      {/* The view scrolls here; it takes the focus so that the keyboard can scroll a long list too. */}
      <main
        tabIndex={0}
        class="vista"
        aria-label={NAV_ITEMS.find((item) => item.id === view)?.label}
        style={{ flex: 1, overflow: "auto", padding: "28px 32px" }}
      >
        {view === "inicio" ? (
          <HomeView
            status={status}
            onNueva={() => setEditor({ kind: "nuevo" })}
            onVer={() => setView("actividad")}
            onEditar={(id) => setEditor({ kind: "editar", id })}
            onRecuperar={(id) => {
              setRestoreJob(id);
              setView("recuperar");
            }}
          />
        ) : null}
        {view === "recuperar" ? <RestoreView status={status} initialJob={restoreJob} /> : null}
        {view === "actividad" ? <ActivityView /> : null}
        {view === "ajustes" ? <SettingsView status={status} /> : null}
      </main>
      {editor.kind !== "cerrado" ? (
        <JobEditor editarId={editor.kind === "editar" ? editor.id : undefined} onClose={closeEditor} />
      ) : null}
    </div>
  );
}
