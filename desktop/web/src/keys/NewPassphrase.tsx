import { useState } from "preact/hooks";
import { CopyButton } from "../components/CopyButton";
import { useKeyScreenHold } from "../gate/hold";
import { errorText } from "../lib/format";
import { generatePassphrase } from "../lib/passphrase";
import { PassphraseField } from "./PassphraseField";
import { charCount, passphraseCell, passphraseRow } from "./styles";

export const MIN_PASSPHRASE = 8;

/** A new passphrase as its fields hold it: typed twice, or generated and shown once in clear. */
export interface NewPassphraseValue {
  passphrase: string;
  repeat: string;
  generated: boolean;
}

const NO_PASSPHRASE: NewPassphraseValue = { passphrase: "", repeat: "", generated: false };

/** Why the passphrase cannot be sent as it stands, or "". */
function passphraseMismatch(v: NewPassphraseValue): string {
  return v.passphrase === v.repeat ? "" : "Las passphrases no coinciden.";
}

/** A key screen's new passphrase, the request that gives it to the service, and what that request left. */
export interface NewPassphraseForm {
  value: NewPassphraseValue;
  /** The fields' new value; a generated passphrase ("Generar") also clears the error on view. */
  setValue: (v: NewPassphraseValue) => void;
  /** The mismatch or the service's refusal, or "". */
  error: string;
  /** The request is on its way. */
  busy: boolean;
  /** Long enough to be sent. */
  ready: boolean;
  submit: () => Promise<void>;
}

/**
 * Sends the passphrase with `send` once it matches its repetition, and hands the answer to
 * `onSent`; a refusal is shown and the fields keep their text. The service reports itself set
 * up as soon as the keys exist, so the key screen is held from the request on: past a success
 * it stays on view until the screen reports done (the recovery key is still to be written
 * down, or the restore view to be opened).
 */
export function useNewPassphraseForm<T>(
  send: (passphrase: string) => Promise<T>,
  onSent: (answer: T) => void,
): NewPassphraseForm {
  const [value, setValue] = useState(NO_PASSPHRASE);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const hold = useKeyScreenHold();

  const submit = async () => {
    const mismatch = passphraseMismatch(value);
    if (mismatch) {
      setError(mismatch);
      return;
    }
    setError("");
    setBusy(true);
    const release = hold();
    let answer: T;
    try {
      answer = await send(value.passphrase);
    } catch (e) {
      release();
      setError(errorText(e));
      setBusy(false);
      return;
    }
    onSent(answer);
  };

  // "Generar" fills both fields alike and starts a fresh attempt: a mismatch shown from the
  // fields it replaces would no longer be true.
  const change = (v: NewPassphraseValue) => {
    setValue(v);
    if (v.generated) setError("");
  };

  return {
    value,
    setValue: change,
    error,
    busy,
    ready: charCount(value.passphrase) >= MIN_PASSPHRASE,
    submit,
  };
}

export interface NewPassphraseFieldsProps {
  label: string;
  /** Shown in place of the repetition while a generated passphrase is on view. */
  generatedNote: string;
  value: NewPassphraseValue;
  onChange: (v: NewPassphraseValue) => void;
  autoFocus?: boolean;
}

/**
 * The passphrase field "p1" with "Generar" (six random words, shown in clear
 * with a copy button) and, for a typed passphrase, its repetition "p2".
 * Editing a generated passphrase brings the repetition back, still holding
 * the generated text.
 */
export function NewPassphraseFields({ label, generatedNote, value, onChange, autoFocus }: NewPassphraseFieldsProps) {
  const generate = () => {
    const p = generatePassphrase();
    onChange({ passphrase: p, repeat: p, generated: true });
  };
  return (
    <>
      <label for="p1">{label}</label>
      <div style={passphraseRow}>
        <div style={passphraseCell(value.generated)}>
          <PassphraseField
            id="p1"
            autoFocus={autoFocus}
            generated={value.generated}
            value={value.passphrase}
            onInput={(text) => onChange({ ...value, passphrase: text, generated: false })}
          />
        </div>
        <button type="button" title="Seis palabras al azar: fáciles de apuntar, imposibles de adivinar" onClick={generate}>
          Generar
        </button>
        {value.generated && value.passphrase !== "" ? <CopyButton texto={value.passphrase} /> : null}
      </div>
      {value.generated ? (
        <p style={{ fontSize: 12, color: "var(--ds-text-2)", marginTop: 12 }}>{generatedNote}</p>
      ) : (
        <div style={{ marginTop: 12 }}>
          <label for="p2">Repítela</label>
          <input
            id="p2"
            type="password"
            autoComplete="off"
            value={value.repeat}
            onInput={(e) => onChange({ ...value, repeat: e.currentTarget.value })}
          />
        </div>
      )}
    </>
  );
}
