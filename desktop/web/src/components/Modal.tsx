import type { ComponentChildren, JSX } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

// The open dialogs, the last opened on top: only the top one answers the keyboard.
const openDialogs: object[] = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(card: HTMLElement): HTMLElement[] {
  return [...card.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[inert]") && el.getClientRects().length > 0);
}

/**
 * Makes everything of the page but `keep` and its ancestors inert (not focusable, not clickable,
 * hidden from assistive technology), and returns what puts it back: only the elements that were
 * not inert already, so that a dialog opened over another leaves the one below as it found it.
 */
function makeTheRestInert(keep: HTMLElement): () => void {
  const changed: Element[] = [];
  for (let el: HTMLElement | null = keep; el && el !== document.body; el = el.parentElement) {
    for (const sibling of el.parentElement?.children ?? []) {
      if (sibling === el || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      changed.push(sibling);
    }
  }
  return () => changed.forEach((el) => el.removeAttribute("inert"));
}

export interface ModalProps {
  /** The dialog's accessible name. */
  label: string;
  /** Escape, when this dialog is the top one: step back or ask before closing, as the dialog decides. */
  onEscape: () => void;
  /** "alertdialog" for a question that interrupts. */
  role?: "dialog" | "alertdialog";
  cardStyle?: JSX.CSSProperties;
  children: ComponentChildren;
}

/**
 * A modal dialog over the whole window: the page behind it is inert while it is open, Tab and
 * Shift+Tab go round its own controls only, Escape goes to `onEscape`, and when it closes the
 * focus returns to where it was before it opened. When it opens, the focus goes to its control
 * marked autoFocus, or to the dialog itself.
 */
export function Modal({ label, onEscape, role = "dialog", cardStyle, children }: ModalProps) {
  const overlay = useRef<HTMLDivElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  // Before the dialog is painted: a key pressed the moment it shows already goes to it.
  useLayoutEffect(() => {
    const self = {};
    openDialogs.push(self);
    const before = document.activeElement as HTMLElement | null;
    const restore = makeTheRestInert(overlay.current!);
    if (!card.current?.contains(document.activeElement)) {
      (card.current?.querySelector<HTMLElement>("[autofocus]") ?? card.current)?.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== self || e.defaultPrevented) return;
      if (e.key === "Escape") {
        e.preventDefault();
        escape.current();
      } else if (e.key === "Tab" && card.current) {
        keepTabInside(e, card.current);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      openDialogs.splice(openDialogs.indexOf(self), 1);
      restore();
      if (before?.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      ref={overlay}
      role={role}
      aria-modal="true"
      aria-label={label}
      style={{
        position: "fixed",
        inset: 0,
        background: "oklch(0.1 0.01 272 / 0.45)",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        zIndex: 10,
      }}
    >
      <div
        ref={card}
        tabIndex={-1}
        class="card"
        style={{ maxWidth: "96%", maxHeight: "92%", overflow: "auto", padding: 28, background: "var(--ds-surface)", outline: "none", ...cardStyle }}
      >
        {children}
      </div>
    </div>
  );
}

/** Tab from the last control goes to the first, Shift+Tab from the first to the last. */
function keepTabInside(e: KeyboardEvent, card: HTMLElement) {
  const list = focusables(card);
  const active = document.activeElement as HTMLElement | null;
  const inside = active !== null && card.contains(active);
  if (list.length === 0) {
    e.preventDefault();
    card.focus();
    return;
  }
  const first = list[0];
  const last = list[list.length - 1];
  if (e.shiftKey && (!inside || active === first || active === card)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || active === last)) {
    e.preventDefault();
    first.focus();
  }
}
