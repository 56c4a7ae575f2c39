// A recording stand-in for the lightweight-charts calls the chart host and
// the main-series view make (happy-dom has no canvas for the real chart).

export interface FakeSeries {
  kind: string;
  options: Record<string, unknown>;
  data: Array<Record<string, unknown>>;
  calls: string[];
  pane: FakePane;
  primitives: unknown[];
  setData(data: Array<Record<string, unknown>>): void;
  update(point: Record<string, unknown>, historical?: boolean): void;
  applyOptions(options: Record<string, unknown>): void;
  moveToPane(index: number): void;
  getPane(): FakePane;
  attachPrimitive(primitive: unknown): void;
  detachPrimitive(primitive: unknown): void;
  priceToCoordinate(price: number): number;
  coordinateToPrice(y: number): number;
}

export interface FakePane {
  height: number;
  stretch: number;
  preserve: boolean;
  primitives: unknown[];
  getHeight(): number;
  setHeight(height: number): void;
  getStretchFactor(): number;
  setStretchFactor(stretch: number): void;
  paneIndex(): number;
  attachPrimitive(primitive: unknown): void;
  detachPrimitive(primitive: unknown): void;
}

export function fakeChart() {
  const panes: FakePane[] = [];
  const series: FakeSeries[] = [];
  const makePane = (preserve: boolean): FakePane => {
    const pane: FakePane = {
      height: 300,
      stretch: 1,
      preserve,
      primitives: [],
      getHeight: () => pane.height,
      setHeight: (height) => (pane.height = height),
      getStretchFactor: () => pane.stretch,
      setStretchFactor: (stretch: number) => (pane.stretch = stretch),
      paneIndex: () => panes.indexOf(pane),
      attachPrimitive: (primitive) => pane.primitives.push(primitive),
      detachPrimitive: (primitive) => pane.primitives.splice(pane.primitives.indexOf(primitive), 1),
    };
    return pane;
  };
  panes.push(makePane(false));
  let visibleRange: { from: number; to: number } | null = { from: 0, to: 10 };
  const chart = {
    panes: () => [...panes],
    series,
    addPane(preserve = false) {
      const pane = makePane(preserve);
      panes.push(pane);
      return pane;
    },
    removePane(index: number) {
      panes.splice(index, 1);
    },
    swapPanes(a: number, b: number) {
      [panes[a], panes[b]] = [panes[b]!, panes[a]!];
    },
    addSeries(definition: { type?: string }, options: Record<string, unknown> = {}, paneIndex = 0): FakeSeries {
      const entry: FakeSeries = {
        kind: String(definition.type ?? 'series'),
        options: { ...options },
        data: [],
        calls: [],
        pane: panes[paneIndex]!,
        primitives: [],
        setData(data) {
          entry.calls.push('setData');
          entry.data = [...data];
        },
        update(point, historical = false) {
          entry.calls.push(historical ? 'update:historical' : 'update');
          const index = entry.data.findIndex((item) => item.time === point.time);
          if (index >= 0) entry.data[index] = point;
          else entry.data.push(point);
        },
        applyOptions(next) {
          entry.calls.push(`options:${Object.keys(next).join(',')}`);
          Object.assign(entry.options, next);
        },
        moveToPane(index) {
          entry.pane = panes[index]!;
        },
        getPane: () => entry.pane,
        attachPrimitive: (primitive) => entry.primitives.push(primitive),
        detachPrimitive: (primitive) => entry.primitives.splice(entry.primitives.indexOf(primitive), 1),
        priceToCoordinate: (price) => price,
        coordinateToPrice: (y) => y,
      };
      series.push(entry);
      return entry;
    },
    removeSeries(entry: FakeSeries) {
      series.splice(series.indexOf(entry), 1);
    },
    timeScale: () => ({
      timeToCoordinate: (time: number) => time,
      logicalToCoordinate: (logical: number) => logical,
      coordinateToLogical: (x: number) => x,
      getVisibleLogicalRange: () => visibleRange,
      setVisibleLogicalRange: (range: { from: number; to: number }) => (visibleRange = range),
      subscribeVisibleTimeRangeChange() {},
      unsubscribeVisibleTimeRangeChange() {},
    }),
    subscribeCrosshairMove() {},
    unsubscribeCrosshairMove() {},
    subscribeClick() {},
    unsubscribeClick() {},
  };
  return chart;
}

export type FakeChart = ReturnType<typeof fakeChart>;

export function bars(count: number, start = 1_700_000_000, step = 60) {
  return Array.from({ length: count }, (_, i) => {
    const close = 100 + Math.sin(i / 5) * 5 + i * 0.01;
    return { time: start + i * step, open: close - 0.5, high: close + 1, low: close - 1, close, volume: 10 + i };
  });
}
