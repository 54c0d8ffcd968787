import { CopyButton } from "../components/CopyButton";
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

export const NO_PASSPHRASE: NewPassphraseValue = { passphrase: "", repeat: "", generated: false };

/** Long enough to be sent. */
export function passphraseReady(v: NewPassphraseValue): boolean {
  return charCount(v.passphrase) >= MIN_PASSPHRASE;
}

/** Why the passphrase cannot be sent as it stands, or "". */
export function passphraseMismatch(v: NewPassphraseValue): string {
  return v.passphrase === v.repeat ? "" : "Las passphrases no coinciden.";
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
