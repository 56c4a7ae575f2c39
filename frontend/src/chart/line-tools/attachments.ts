// The order in which primitives are attached to the main series: the
// stacking order of the drawings. It wraps the series' attach and detach so
// every attachment is seen, can put a remembered order back, and moves the
// drawings along when the main series changes with the chart type.

import type { ISeriesApi, ISeriesPrimitive, SeriesType, Time } from 'lightweight-charts';
import type { LineToolExport } from './tool';

type Primitive = ISeriesPrimitive<Time>;

interface DrawingPrimitive extends Primitive {
  id(): string;
  exportData(): LineToolExport;
}

function isDrawing(primitive: Primitive): primitive is DrawingPrimitive {
  const candidate = primitive as Partial<DrawingPrimitive>;
  return typeof candidate.id === 'function' && typeof candidate.exportData === 'function';
}

type Series = ISeriesApi<SeriesType, Time>;

export class DrawingAttachmentList {
  readonly #attached: Primitive[] = [];
  #series: Series;
  #attach!: (primitive: Primitive) => void;
  #detach!: (primitive: Primitive) => void;
  #unwrap!: () => void;
  faulted = false;
  /** Goes up on every change of the attached list or its order. */
  version = 0;

  constructor(series: Series) {
    this.#series = series;
    this.#wrap(series);
  }

  /** The series the drawings are attached to. */
  get series(): Series {
    return this.#series;
  }

  /**
   * Moves the drawings to `series` in their order and tracks that series from
   * now on. Other primitives stay where they are: their owners move them, and
   * what they attach to `series` afterwards is tracked again.
   */
  moveTo(series: Series): void {
    if (series === this.#series) return;
    const drawings = this.drawings();
    const detach = this.#detach;
    this.#unwrap();
    this.#attached.length = 0;
    this.version += 1;
    this.#series = series;
    this.#wrap(series);
    // Every drawing goes over even when one detach fails; the list is then faulted.
    const failures: unknown[] = [];
    for (const drawing of drawings) {
      try {
        detach(drawing);
      } catch (error) {
        failures.push(error);
      }
    }
    for (const drawing of drawings) series.attachPrimitive(drawing);
    if (failures.length > 0) {
      this.faulted = true;
      throw failures[0];
    }
  }

  #wrap(series: Series): void {
    const own = {
      attach: Object.getOwnPropertyDescriptor(series, 'attachPrimitive'),
      detach: Object.getOwnPropertyDescriptor(series, 'detachPrimitive'),
    };
    this.#attach = series.attachPrimitive.bind(series);
    this.#detach = series.detachPrimitive.bind(series);
    let unwrapPane: (() => void) | null = null;
    series.attachPrimitive = (primitive) => {
      this.#guard(() => this.#attach(primitive));
      if (!this.#attached.includes(primitive)) this.#attached.push(primitive);
      this.version += 1;
      unwrapPane ??= this.#wrapPane(series);
    };
    series.detachPrimitive = (primitive) => {
      this.#guard(() => this.#detach(primitive));
      const index = this.#attached.indexOf(primitive);
      if (index >= 0) this.#attached.splice(index, 1);
      this.version += 1;
    };
    this.#unwrap = () => {
      unwrapPane?.();
      for (const [name, descriptor] of [['attachPrimitive', own.attach], ['detachPrimitive', own.detach]] as const) {
        if (descriptor === undefined) delete (series as Partial<Series>)[name];
        else Object.defineProperty(series, name, descriptor);
      }
    };
  }

  /**
   * The pane can detach primitives too: a tracked drawing detached there
   * goes through the series, so the list stays true. Returns the undo.
   */
  #wrapPane(series: Series): (() => void) | null {
    const pane = typeof series.getPane === 'function' ? series.getPane() : null;
    if (pane === null || typeof pane.detachPrimitive !== 'function') return null;
    const own = Object.getOwnPropertyDescriptor(pane, 'detachPrimitive');
    const detach = pane.detachPrimitive.bind(pane);
    pane.detachPrimitive = (primitive) => {
      if (this.#attached.includes(primitive as unknown as Primitive)) series.detachPrimitive(primitive as unknown as Primitive);
      else detach(primitive);
    };
    return () => {
      if (own === undefined) delete (pane as { detachPrimitive?: unknown }).detachPrimitive;
      else Object.defineProperty(pane, 'detachPrimitive', own);
    };
  }

  drawing(id: string): DrawingPrimitive | undefined {
    return this.#attached.find((primitive): primitive is DrawingPrimitive => isDrawing(primitive) && primitive.id() === id);
  }

  drawings(): DrawingPrimitive[] {
    return this.#attached.filter(isDrawing);
  }

  export(): LineToolExport[] {
    return this.drawings().map((drawing) => drawing.exportData());
  }

  checkpoint(): readonly Primitive[] {
    return Object.freeze([...this.#attached]);
  }

  /**
   * Re-attaches so the order becomes `order` (drawings found by id now,
   * other primitives if still attached), then everything else as it is;
   * drawings named only in `idOrder` are placed beside their neighbours there.
   */
  restore(order: readonly Primitive[], idOrder: readonly string[]): void {
    const wanted: Primitive[] = [];
    for (const item of order) {
      const current = isDrawing(item) ? this.drawing(item.id()) : this.#attached.includes(item) ? item : undefined;
      if (current !== undefined && !wanted.includes(current)) wanted.push(current);
    }
    for (const item of this.#attached) if (!wanted.includes(item)) wanted.push(item);
    const inOrder = new Set(wanted.slice(0, order.length).filter(isDrawing).map((d) => d.id()));
    const position = (p: Primitive) => (isDrawing(p) ? idOrder.indexOf(p.id()) : -1);
    for (let k = idOrder.length - 1; k >= 0; k -= 1) {
      const id = idOrder[k]!;
      if (inOrder.has(id)) continue;
      const drawing = wanted.find((p) => isDrawing(p) && p.id() === id);
      if (drawing === undefined) continue;
      wanted.splice(wanted.indexOf(drawing), 1);
      const later = wanted.findIndex((p) => position(p) > k);
      if (later >= 0) wanted.splice(later, 0, drawing);
      else {
        let earlier = -1;
        wanted.forEach((p, i) => {
          if (position(p) >= 0 && position(p) < k) earlier = i;
        });
        wanted.splice(earlier >= 0 ? earlier + 1 : wanted.length, 0, drawing);
      }
    }
    const first = this.faulted ? 0 : wanted.findIndex((p, i) => this.#attached[i] !== p);
    if (first < 0) return;
    this.version += 1;
    for (const primitive of this.#attached.slice(first)) this.#guard(() => this.#detach(primitive));
    this.#attached.splice(first);
    for (const primitive of wanted.slice(first)) {
      this.#guard(() => this.#attach(primitive));
      this.#attached.push(primitive);
    }
    this.faulted = false;
  }

  #guard(step: () => void): void {
    try {
      step();
    } catch (error) {
      this.faulted = true;
      throw error;
    }
  }
}
