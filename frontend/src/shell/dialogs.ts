// Dialog behaviour shared by the shell: the focus trap of the chart settings
// dialog, closing on a backdrop press, and the page-wide Escape order.

/** Enabled buttons, inputs and selects of `root` that Tab reaches and no hidden element holds. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>('button, input, select')].filter((element) => {
    if ((element as HTMLButtonElement).disabled) return false;
    if (Number(element.getAttribute('tabindex') ?? 0) < 0) return false;
    for (let node: HTMLElement | null = element; node !== null && node !== root.parentElement; node = node.parentElement) {
      if (node.hidden) return false;
    }
    return true;
  });
}

/**
 * Tab from the last control goes to the first, Shift+Tab from the first to
 * the last; from anywhere else that Tab would not reach in order (a result
 * row, the dialog itself) Tab goes to the first and Shift+Tab to the last.
 */
export function trapFocus(dialog: HTMLElement): void {
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab') return;
    const controls = focusableIn(dialog);
    if (controls.length === 0) return;
    const first = controls[0]!;
    const last = controls[controls.length - 1]!;
    const active = dialog.ownerDocument.activeElement;
    const inside = active instanceof HTMLElement && controls.includes(active);
    if (!event.shiftKey && (active === last || !inside)) {
      event.preventDefault();
      first.focus();
    } else if (event.shiftKey && (active === first || !inside)) {
      event.preventDefault();
      last.focus();
    }
  });
}

/** A pointer press on the layer itself (not on its dialog) calls `close`. */
export function closeOnBackdrop(layer: HTMLElement, close: () => void): void {
  layer.addEventListener('pointerdown', (event) => {
    if (event.target === layer) close();
  });
}

export interface EscapeTarget {
  isOpen(): boolean;
  close(): void;
}

/** Escape closes the first open target, one per key press; the symbol dialog handles its own. */
export function wireEscapeOrder(doc: Document, targets: readonly EscapeTarget[], always: () => void = () => {}): void {
  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    always();
    const open = targets.find((target) => target.isOpen());
    if (open === undefined) return;
    event.preventDefault();
    open.close();
  });
}

/** An escape target for a dialog layer that closes by hiding. */
export function layerTarget(layer: HTMLElement, close: () => void = () => (layer.hidden = true)): EscapeTarget {
  return { isOpen: () => !layer.hidden, close };
}
