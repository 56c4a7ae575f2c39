// A chart and main series that map linearly between pixels and logical
// positions / prices, enough for the line-tools layer without a canvas.
import type { IChartApi, ISeriesApi, ISeriesPrimitive, SeriesType, Time } from 'lightweight-charts';

export const BAR_WIDTH = 8;
export const LEFT = 20;

/** A series holding its primitives in attach order, telling them as the chart does. */
export interface FakeSeries {
  series: ISeriesApi<SeriesType, Time>;
  primitives: ISeriesPrimitive<Time>[];
}

export interface FakeChart {
  chart: IChartApi;
  series: ISeriesApi<SeriesType, Time>;
  /** The primitives on `series`. */
  primitives: ISeriesPrimitive<Time>[];
  /** Another main series on the same pane, mapping prices by `priceToY`. */
  addSeries(priceToY: (price: number) => number): FakeSeries;
  element: HTMLDivElement;
  setBars(times: number[]): void;
  /** A realtime bar appended through the series' update. */
  append(time: number): void;
  options: Record<string, unknown>;
  /** Primitives the main series refuses to detach (the detach throws and leaves them attached). */
  readonly refusedDetach: Set<ISeriesPrimitive<Time>>;
  /** Repaints asked for through a primitive's `requestUpdate` (attaching alone repaints nothing, as in the chart). */
  readonly updates: number;
}

export function fakeChart(initial: number[]): FakeChart {
  const element = document.createElement('div');
  document.body.append(element);
  element.getBoundingClientRect = () => ({ left: 0, top: 0, right: 800, bottom: 400, width: 800, height: 400, x: 0, y: 0, toJSON: () => ({}) });
  let times = initial;
  let updates = 0;
  const changed = new Set<(scope: string) => void>();
  const refusedDetach = new Set<ISeriesPrimitive<Time>>();
  const options: Record<string, unknown> = { handleScroll: true, handleScale: true };
  const timeScale = {
    // Like the chart: whole indexes only.
    logicalToCoordinate: (l: number) => (Number.isInteger(l) ? LEFT + l * BAR_WIDTH : 0),
    applyOptions: () => {},
  };
  const chart = {
    chartElement: () => element,
    timeScale: () => timeScale,
    paneSize: () => ({ width: 740, height: 380 }),
    options: () => options,
    applyOptions: (next: Record<string, unknown>) => Object.assign(options, next),
  } as unknown as IChartApi;
  function holder(priceToY: (price: number) => number, extra: object): FakeSeries {
    const primitives: ISeriesPrimitive<Time>[] = [];
    const series = {
      ...extra,
      priceToCoordinate: priceToY,
      coordinateToPrice: (y: number) => {
        // The mappings are linear: two samples give the inverse.
        const y0 = priceToY(0);
        return y0 === priceToY(1) ? null : y / (priceToY(1) - y0) - y0 / (priceToY(1) - y0);
      },
      attachPrimitive(primitive: ISeriesPrimitive<Time>) {
        primitives.push(primitive);
        primitive.attached?.({ requestUpdate: () => (updates += 1) } as never);
      },
      detachPrimitive(primitive: ISeriesPrimitive<Time>) {
        if (refusedDetach.has(primitive)) throw new Error('detach refused');
        const index = primitives.indexOf(primitive);
        if (index < 0) return;
        primitives.splice(index, 1);
        primitive.detached?.();
      },
    } as unknown as ISeriesApi<SeriesType, Time>;
    return { series, primitives };
  }
  const main = holder((p) => 400 - p * 20, {
    data: () => times.map((time) => ({ time, open: 10, high: 12, low: 8, close: 11 })),
    dataByIndex: (i: number) => (times[i] === undefined ? null : { time: times[i], open: 10, high: 12, low: 8, close: 11 }),
    subscribeDataChanged: (f: (scope: string) => void) => changed.add(f),
    unsubscribeDataChanged: (f: (scope: string) => void) => changed.delete(f),
  });
  return {
    chart,
    series: main.series,
    primitives: main.primitives,
    addSeries: (priceToY) => holder(priceToY, {}),
    element,
    options,
    refusedDetach,
    get updates() {
      return updates;
    },
    setBars(next) {
      times = next;
      for (const f of changed) f('full');
    },
    append(time) {
      times = [...times, time];
      for (const f of changed) f('update');
    },
  };
}

export function pointer(element: HTMLElement, type: string, x: number, y: number, target: EventTarget = element): PointerEvent {
  const event = new PointerEvent(type, { clientX: x, clientY: y, button: 0, pointerId: 1, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
}
