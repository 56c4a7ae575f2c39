// A chart and main series that map linearly between pixels and logical
// positions / prices, enough for the line-tools layer without a canvas.
import type { IChartApi, ISeriesApi, SeriesType, Time } from 'lightweight-charts';

export const BAR_WIDTH = 8;
export const LEFT = 20;

export interface FakeChart {
  chart: IChartApi;
  series: ISeriesApi<SeriesType, Time>;
  element: HTMLDivElement;
  setBars(times: number[]): void;
  /** A realtime bar appended through the series' update. */
  append(time: number): void;
  options: Record<string, unknown>;
}

export function fakeChart(initial: number[]): FakeChart {
  const element = document.createElement('div');
  document.body.append(element);
  element.getBoundingClientRect = () => ({ left: 0, top: 0, right: 800, bottom: 400, width: 800, height: 400, x: 0, y: 0, toJSON: () => ({}) });
  let times = initial;
  const changed = new Set<(scope: string) => void>();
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
  const series = {
    data: () => times.map((time) => ({ time, open: 10, high: 12, low: 8, close: 11 })),
    dataByIndex: (i: number) => (times[i] === undefined ? null : { time: times[i], open: 10, high: 12, low: 8, close: 11 }),
    subscribeDataChanged: (f: (scope: string) => void) => changed.add(f),
    unsubscribeDataChanged: (f: (scope: string) => void) => changed.delete(f),
    priceToCoordinate: (p: number) => 400 - p * 20,
    coordinateToPrice: (y: number) => (400 - y) / 20,
    attachPrimitive: () => {},
    detachPrimitive: () => {},
  } as unknown as ISeriesApi<SeriesType, Time>;
  return {
    chart,
    series,
    element,
    options,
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
