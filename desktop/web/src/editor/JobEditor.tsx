// The modal wizard that creates a backup job or changes one: what, when,
// where, and a one-sentence summary before saving.

import { useEffect, useRef, useState } from "preact/hooks";
import { FailureText } from "../components/FailureText";
import { Modal } from "../components/Modal";
import { errorText } from "../lib/format";
import { encodeSegment, service } from "../service/client";
import type { Status } from "../service/types";
import { CredentialsForm } from "./destinations/CredentialsForm";
import { DestinationForm, DestinationStep } from "./destinations/DestinationStep";
import { probeDestination } from "./destinations/probe";
import { destinationKey, duplicatesText, saysMegaMissing, type ProviderId } from "./destinations/providers";
import type { Config, EditorDest, MailSource, ProbeResult } from "./records";
import {
  exclusionsLine,
  freeJobId,
  jobIdFromFolder,
  joinExcludes,
  mergeJobConfig,
  splitExcludes,
  summarizeJob,
  summaryName,
  withoutProbed,
} from "./rules";
import { formFromSchedule, isScheduleComplete, scheduleFromForm, scheduleSummary, type ScheduleForm } from "./schedule/rules";
import { ScheduleStep } from "./schedule/ScheduleStep";
import { S3RetentionForm } from "./s3/S3RetentionForm";
import { SourceStep } from "./SourceStep";
import { errorLine, stepHeading } from "./ui";

const STEPS = ["Qué", "Cuándo", "Dónde", "Resumen"] as const;

export interface JobEditorProps {
  /** The job being changed; absent for a new job. */
  editarId?: string;
  onClose: () => void;
}

const isMega = (d: EditorDest) => d.type === "bridge" && d.protocol === "mega";

export function JobEditor({ editarId, onClose }: JobEditorProps) {
  const editing = editarId !== undefined;
  const [step, setStep] = useState(0);
  const [root, setRoot] = useState("");
  const [regenerables, setRegenerables] = useState(true);
  const [propias, setPropias] = useState<string[]>([]);
  const [mail, setMail] = useState<MailSource[]>([]);
  const [mailError, setMailError] = useState("");
  const [schedule, setSchedule] = useState<ScheduleForm>(() => formFromSchedule(null));
  const [dests, setDests] = useState<EditorDest[]>([]);
  const [alta, setAlta] = useState<ProviderId | null>(null);
  // The place in the list of the S3 destination whose bucket retention is on view, if any.
  const [retencion, setRetencion] = useState<number | null>(null);
  // The place in the list of the destination whose credentials are being changed, if any.
  const [credenciales, setCredenciales] = useState<number | null>(null);
  const formOpen = alta !== null || retencion !== null || credenciales !== null;
  const [stored, setStored] = useState<Config | null>(null);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [megaMissing, setMegaMissing] = useState(false);
  // The id of the job this editor has created, so that a repeated press after
  // a failed run request updates that job instead of making another one.
  const createdId = useRef<string | null>(null);
  // Closing asks first once something has been changed since the editor opened (or since the
  // stored job was read): what was typed is lost otherwise. So does closing a destination form
  // that holds something typed or chosen and not yet added.
  const [askClose, setAskClose] = useState<"editor" | "form" | null>(null);
  const edits = JSON.stringify([root, regenerables, propias, schedule, withoutProbed(dests)]);
  const opened = useRef<string | null>(editing ? null : edits);
  const changed = opened.current !== null && edits !== opened.current;
  const requestClose = () => (changed ? setAskClose("editor") : onClose());
  const [formChanged, setFormChanged] = useState(false);
  // The service whose form was closed last, whose button takes the focus back.
  const [closedAlta, setClosedAlta] = useState<ProviderId | null>(null);
  const closeForm = () => {
    setClosedAlta(alta);
    setAlta(null);
    setCredenciales(null);
    setFormChanged(false);
  };
  const requestCloseForm = () => (formChanged ? setAskClose("form") : closeForm());

  const noteCheck = (dest: EditorDest, result: ProbeResult) => {
    if (isMega(dest) && saysMegaMissing(result)) setMegaMissing(true);
  };

  useEffect(() => {
    let open = true;
    service.get<MailSource[] | null>("/v1/mail/detect").then(
      (list) => open && setMail(list ?? []),
      (e) => open && setMailError(errorText(e)),
    );
    if (editarId !== undefined) {
      service.get<Config>(`/v1/jobs/${encodeSegment(editarId)}`).then(
        (config) => {
          if (!open) return;
          const ex = splitExcludes(config.excludes);
          const list: EditorDest[] = (config.destinations ?? []).map((d) => ({ ...d }));
          setStored(config);
          setRoot(config.root ?? "");
          setSchedule(formFromSchedule(config.schedule));
          setRegenerables(ex.regenerables);
          setPropias(ex.propias);
          setDests(list);
          opened.current = JSON.stringify([
            config.root ?? "",
            ex.regenerables,
            ex.propias,
            formFromSchedule(config.schedule),
            withoutProbed(list),
          ]);
          for (const sent of list) {
            void probeDestination(sent).then((probed) => {
              if (!open) return;
              setDests((now) => now.map((d) => (d === sent ? { ...d, probed } : d)));
              noteCheck(sent, probed);
            });
          }
        },
        (e) => open && setError(errorText(e)),
      );
    }
    return () => {
      open = false;
    };
  }, []);

  // Escape steps back out of what is open inside the dialog (a confirmation, a destination
  // form), and closes the dialog when nothing is, asking first when something was changed;
  // closing never saves.
  const escape = () => {
    if (confirmDelete) setConfirmDelete(false);
    else if (alta !== null || credenciales !== null) requestCloseForm();
    else if (retencion !== null) {
      recheck(retencion);
      setRetencion(null);
    }
    else requestClose();
  };

  const duplicates = duplicatesText(dests);
  const complete = [root !== "", isScheduleComplete(schedule), dests.length > 0 && duplicates === "", true][step];

  /** Checks a listed destination again and keeps the answer with it (its retention may have changed). */
  const recheck = (at: number) => {
    const sent = dests[at];
    if (!sent) return;
    void probeDestination(withoutProbed([sent])[0]).then((probed) =>
      // Only while that destination is still there (it may have been removed meanwhile).
      setDests((now) => now.map((d, i) => (i === at && destinationKey(d) === destinationKey(sent) ? { ...d, probed } : d))),
    );
  };

  const save = async () => {
    // The service would take the job, and every run of it would then fail.
    if (duplicates) {
      setError(duplicates);
      return;
    }
    setSaving(true);
    setError("");
    try {
      const id = editarId ?? createdId.current ?? (await newJobId(root));
      const config = mergeJobConfig(stored, {
        root,
        destinations: withoutProbed(dests),
        schedule: scheduleFromForm(schedule),
        excludes: joinExcludes(regenerables, propias),
      });
      await service.post("/v1/jobs", { id, config });
      if (!editing) {
        createdId.current = id;
        await service.post(`/v1/jobs/${encodeSegment(id)}/run`);
      }
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    onClose();
  };

  const remove = async () => {
    if (editarId === undefined) return;
    setDeleting(true);
    setError("");
    try {
      await service.post(`/v1/jobs/${encodeSegment(editarId)}/delete`);
    } catch (e) {
      setError(errorText(e));
      setDeleting(false);
      return;
    }
    onClose();
  };

  const summary = summarizeJob({
    root,
    ...scheduleSummary(schedule),
    destinations: dests.map((d) => ({ name: summaryName(d), immutable: d.probed?.immutable })),
  });
  const noneImmutable = dests.length > 0 && !dests.some((d) => d.probed?.immutable);

  return (
    <Modal label={editing ? `Editando la copia «${editarId}»` : "Nueva copia"} onEscape={escape} cardStyle={{ width: 780 }}>
      {editing ? <div style={{ fontSize: 13, fontWeight: 600, marginBottom: 8 }}>{`Editando la copia «${editarId}»`}</div> : null}
      <StepBar current={step} />

      {step === 0 ? (
        <SourceStep
          root={root}
          setRoot={setRoot}
          regenerables={regenerables}
          setRegenerables={setRegenerables}
          propias={propias}
          setPropias={setPropias}
          mail={mail}
          mailError={mailError}
        />
      ) : null}
      {step === 1 ? <ScheduleStep c={schedule} set={setSchedule} /> : null}
      {step === 2 && !formOpen ? (
        <DestinationStep
          dests={dests}
          setDests={setDests}
          onAlta={setAlta}
          onRetencion={(dest) => setRetencion(dests.indexOf(dest))}
          onCredenciales={(dest) => setCredenciales(dests.indexOf(dest))}
          megaMissing={megaMissing}
          returnTo={closedAlta}
        />
      ) : null}
      {step === 2 && retencion !== null ? (
        <S3RetentionForm
          dest={dests[retencion]}
          onClose={() => {
            recheck(retencion);
            setRetencion(null);
          }}
        />
      ) : null}
      {step === 2 && credenciales !== null && dests[credenciales] ? (
        <CredentialsForm
          dest={withoutProbed([dests[credenciales]])[0]}
          onSave={(changed) => {
            setDests((now) => now.map((d, i) => (i === credenciales ? changed : d)));
            closeForm();
          }}
          onCancel={requestCloseForm}
          onChanged={setFormChanged}
        />
      ) : null}
      {step === 2 && alta !== null ? (
        <DestinationForm
          key={alta}
          proveedor={alta}
          listed={dests}
          onChecked={(result) => alta === "mega" && saysMegaMissing(result) && setMegaMissing(true)}
          onAdd={(dest) => {
            setDests((now) => [...now, dest]);
            closeForm();
          }}
          onCancel={requestCloseForm}
          onChanged={setFormChanged}
        />
      ) : null}
      {step === 3 ? (
        <div>
          <h2 style={stepHeading}>Resumen</h2>
          <p style={{ fontSize: 16, lineHeight: 1.6 }}>{summary}</p>
          {exclusionsLine(joinExcludes(regenerables, propias)) ? (
            <p data-testid="summary-exclusions" class="selectable" style={{ fontSize: 13, color: "var(--ds-text-2)", marginTop: 8 }}>
              {exclusionsLine(joinExcludes(regenerables, propias))}
            </p>
          ) : null}
          {noneImmutable ? (
            <p style={{ marginTop: 12 }}>
              <span class="chip warn">Ningún destino es inmutable: un atacante con acceso podría borrar las copias</span>
            </p>
          ) : null}
        </div>
      ) : null}

      {error ? (
        <div style={errorLine}>
          <FailureText text={error} />
        </div>
      ) : null}

      {editing && step === 0 && !formOpen ? (
        <DeleteLine
          confirming={confirmDelete}
          deleting={deleting}
          onAsk={() => setConfirmDelete(true)}
          onKeep={() => setConfirmDelete(false)}
          onDelete={() => void remove()}
        />
      ) : null}

      {!formOpen ? (
        <div style={{ display: "flex", justifyContent: "space-between", marginTop: 24 }}>
          <button type="button" class="ghost" onClick={() => (step === 0 ? requestClose() : setStep(step - 1))}>
            {step === 0 ? "Cancelar" : "Atrás"}
          </button>
          {step < 3 ? (
            <button type="button" class="primary" disabled={!complete} onClick={() => setStep(step + 1)}>
              Continuar
            </button>
          ) : (
            <button
              type="button"
              class="primary big"
              // Saving without the stored job read would drop what this editor does not show (mail, policy...).
              disabled={saving || (editing && stored === null)}
              onClick={() => void save()}
            >
              {editing ? (saving ? "Guardando…" : "Guardar cambios") : saving ? "Creando…" : "Crear y ejecutar ahora"}
            </button>
          )}
        </div>
      ) : null}
      {askClose === "editor" ? (
        <CloseQuestion lost="Lo que has cambiado en esta copia se perderá." onKeep={() => setAskClose(null)} onDiscard={onClose} />
      ) : null}
      {askClose === "form" ? (
        <CloseQuestion
          lost="Lo que has rellenado en este destino se perderá; el destino no se añadirá."
          onKeep={() => setAskClose(null)}
          onDiscard={() => {
            setAskClose(null);
            closeForm();
          }}
        />
      ) : null}
    </Modal>
  );
}

/** Asked before an editor, or a form inside it, closes with changes: keeping on editing is the default. */
function CloseQuestion({ lost, onKeep, onDiscard }: { lost: string; onKeep: () => void; onDiscard: () => void }) {
  return (
    <Modal label="¿Cerrar sin guardar?" role="alertdialog" onEscape={onKeep} cardStyle={{ width: 440 }}>
      <h2 style={{ fontSize: 17, fontWeight: 650, marginBottom: 8 }}>¿Cerrar sin guardar?</h2>
      <p style={{ fontSize: 13, color: "var(--ds-text-2)" }}>{lost}</p>
      <div style={{ display: "flex", gap: 8, justifyContent: "flex-end", marginTop: 18 }}>
        <button type="button" class="primary" autoFocus onClick={onKeep}>
          Seguir editando
        </button>
        <button type="button" style={{ borderColor: "var(--ds-bad)", color: "var(--ds-bad)" }} onClick={onDiscard}>
          Cerrar sin guardar
        </button>
      </div>
    </Modal>
  );
}

/** A new job's id from its folder, never one that a job already has. */
async function newJobId(root: string): Promise<string> {
  const status = await service.get<Status | null>("/v1/status");
  return freeJobId(jobIdFromFolder(root), (status?.jobs ?? []).map((j) => j.id));
}

function StepBar({ current }: { current: number }) {
  return (
    <ol
      aria-label="Pasos"
      style={{ display: "flex", gap: 8, listStyle: "none", padding: 0, margin: "0 0 20px", fontSize: 11, fontWeight: 600 }}
    >
      {STEPS.map((name, i) => (
        <li key={name} style={{ display: "flex", gap: 8 }}>
          {i > 0 ? <span style={{ color: "var(--ds-text-3)" }}>·</span> : null}
          <span
            aria-current={i === current ? "step" : undefined}
            style={{
              letterSpacing: "0.05em",
              textTransform: "uppercase",
              color: i === current ? "var(--ds-brand)" : "var(--ds-text-3)",
            }}
          >
            {`${i + 1}. ${name}`}
          </span>
        </li>
      ))}
    </ol>
  );
}

interface DeleteLineProps {
  confirming: boolean;
  deleting: boolean;
  onAsk: () => void;
  onKeep: () => void;
  onDelete: () => void;
}

function DeleteLine({ confirming, deleting, onAsk, onKeep, onDelete }: DeleteLineProps) {
  if (!confirming) {
    return (
      <div style={{ marginTop: 20 }}>
        <button type="button" class="ghost" style={{ color: "var(--ds-bad)", fontSize: 12 }} onClick={onAsk}>
          Eliminar esta copia…
        </button>
      </div>
    );
  }
  return (
    <div
      role="alertdialog"
      aria-label="Eliminar esta copia"
      style={{ marginTop: 20, padding: 14, borderRadius: "var(--ds-radius-m)", background: "var(--ds-bad-soft)" }}
    >
      <p style={{ fontSize: 13 }}>
        Dejará de programarse. Lo YA copiado en los destinos <b>no se borra</b>, pero Recuperar dejará de listarlo hasta que
        vuelvas a dar de alta ese destino.
      </p>
      <div style={{ display: "flex", gap: 8, marginTop: 10 }}>
        <button type="button" class="ghost" onClick={onKeep}>
          No, mantener
        </button>
        <button
          type="button"
          disabled={deleting}
          style={{ background: "var(--ds-bad-fill)", borderColor: "transparent", color: "#fff" }}
          onClick={onDelete}
        >
          {deleting ? "Eliminando…" : "Sí, eliminar la copia"}
        </button>
      </div>
    </div>
  );
}
