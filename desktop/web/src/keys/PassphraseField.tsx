import { useLayoutEffect, useRef } from "preact/hooks";

export interface PassphraseFieldProps {
  id: string;
  value: string;
  /** The text was generated: shown whole and in clear, to be written down. */
  generated: boolean;
  autoFocus?: boolean;
  onInput: (text: string) => void;
}

/**
 * A passphrase field. A typed one is a password field; a generated one is
 * shown whole, wrapping between its words, in the monospace style: it is on
 * view to be copied onto paper, and a one-line field cuts it off. Typing into
 * it turns it back into a password field with the cursor where it was.
 */
export function PassphraseField({ id, value, generated, autoFocus, onInput }: PassphraseFieldProps) {
  const area = useRef<HTMLTextAreaElement>(null);
  const input = useRef<HTMLInputElement>(null);
  // Where the cursor was when typing swapped the element, to put it back there.
  const carried = useRef<number | null>(null);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const fit = () => {
      el.style.height = "auto";
      el.style.height = `${el.scrollHeight + el.offsetHeight - el.clientHeight}px`;
    };
    fit();
    const watch = new ResizeObserver(fit);
    watch.observe(el);
    return () => watch.disconnect();
  }, [generated, value]);

  useLayoutEffect(() => {
    const el = input.current;
    if (generated || !el || carried.current === null) return;
    el.focus();
    el.setSelectionRange(carried.current, carried.current);
    carried.current = null;
  }, [generated]);

  if (generated) {
    return (
      <textarea
        id={id}
        ref={area}
        class="num"
        rows={1}
        autoFocus={autoFocus}
        autoComplete="off"
        spellcheck={false}
        value={value}
        style={{ resize: "none", overflow: "hidden", display: "block", lineHeight: 1.5 }}
        // A passphrase is one line: Enter adds nothing, and pasted line breaks are dropped.
        onKeyDown={(e) => {
          if (e.key === "Enter") e.preventDefault();
        }}
        onInput={(e) => {
          const el = e.currentTarget;
          const text = el.value.replace(/[\r\n]+/g, "");
          carried.current = Math.min(el.selectionStart ?? text.length, text.length);
          onInput(text);
        }}
      />
    );
  }
  return (
    <input
      id={id}
      ref={input}
      type="password"
      autoFocus={autoFocus}
      autoComplete="off"
      spellcheck={false}
      value={value}
      onInput={(e) => onInput(e.currentTarget.value)}
    />
  );
}
