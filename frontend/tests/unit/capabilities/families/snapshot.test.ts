import { describe, expect, it } from 'vitest';
import type { ChartContext } from '../../../../src/contracts/tools';
import { snapshotTools, type MarketDatasetSource } from '../../../../src/capabilities/snapshot/snapshot_tools';
import { ChartSnapshotStore, type ChartBar, type ChartState } from '../../../../src/capabilities/snapshot/store';
import { chart } from '../fixtures';
import { familyRuntime } from './harness';

function bars(closes: readonly number[], extra: (i: number) => Partial<ChartBar> = () => ({})): ChartBar[] {
  return closes.map((close, i) => ({ time: 1000 + i * 60, open: close, high: close, low: close, close, volume: 10, ...extra(i) }));
}

function setup(state: Partial<ChartState> = {}, datasets?: MarketDatasetSource) {
  let context: ChartContext = chart;
  const chartState: ChartState = {
    context: chart,
    displayedGeneration: chart.selectionGeneration,
    dataRevision: 3,
    seriesKind: 'ohlcv',
    bars: bars([1, 2, 3, 4]),
    timeZone: 'Asia/Shanghai',
    displayTimeZone: 'Asia/Shanghai',
    ...state,
  };
  const store = new ChartSnapshotStore(() => ({ ...chartState, context }), {}, { monotonic: () => 0, wall: () => 1_700_000_000_000 });
  const harness = familyRuntime({ snapshot: snapshotTools({ store, datasets: () => datasets ?? null }) }, () => context);
  const call = (toolId: string, input: unknown, given: unknown = context) => harness.call(toolId, input, given);
  const capture = async () => {
    const reply = await call('cv.chart.snapshot', {});
    if (reply.status !== 'ok') throw new Error(`capture failed: ${JSON.stringify(reply)}`);
    return (reply.data as { snapshotId: string }).snapshotId;
  };
  const changeChart = () => {
    context = { ...context, instrument: 'SZ:000001', selectionGeneration: context.selectionGeneration + 1 };
    chartState.displayedGeneration = context.selectionGeneration;
    harness.runtime.invalidateChart();
  };
  return { ...harness, call, capture, store, chartState, changeChart, context: () => context };
}

describe('snapshot family', () => {
  it('lists its tools in order under their wire names', () => {
    const { runtime } = setup();
    expect(runtime.describe().map((tool) => tool.wireName)).toEqual([
      'cv_chart_snapshot',
      'cv_dataset_page',
      'cv_dataset_release',
      'cv_compute_summary',
      'cv_compute_sma',
    ]);
  });

  it.each([
    ['cv.chart.snapshot', {}, { extra: 1 }, '$.extra', 'unexpected_field'],
    ['cv.dataset.page', { limit: 2 }, { snapshotId: 'x', limit: 0 }, '$.limit', 'below_minimum'],
    ['cv.compute.summary', { field: 'close' }, { field: 'bid' }, '$.field', 'unsupported_value'],
    ['cv.compute.sma', { field: 'close', period: 2 }, { field: 'close', period: 15001 }, '$.period', 'above_maximum'],
    ['cv.dataset.release', {}, {}, '$.snapshotId', 'required_field_missing'],
  ])('%s: a valid input is ok, an invalid one names where and why', async (toolId, valid, invalid, path, reason) => {
    const { call, capture } = setup();
    if (toolId !== 'cv.chart.snapshot') {
      const snapshotId = await capture();
      expect(await call(toolId, { snapshotId, ...valid })).toMatchObject({ status: 'ok' });
    } else {
      expect(await call(toolId, valid)).toMatchObject({ status: 'ok' });
    }
    expect(await call(toolId, invalid)).toMatchObject({ status: 'error', code: 'invalid_request', path, reason });
  });

  it('describes the capture and pages it oldest first', async () => {
    const { call, capture } = setup({ bars: bars([1, 2, 3], (i) => (i === 1 ? { amount: 5 } : {})) });
    const snapshotId = await capture();
    expect(snapshotId).toBe('chart-snapshot-1');
    const page = await call('cv.dataset.page', { snapshotId, offset: 1, limit: 1 });
    expect(page).toMatchObject({
      status: 'ok',
      data: { offset: 1, nextOffset: 2, totalRows: 3, hasMore: true, bars: [{ time: 1060, amount: 5 }] },
    });
    expect(await call('cv.dataset.page', { snapshotId, offset: 3 })).toMatchObject({ data: { bars: [], hasMore: false } });
    expect(await call('cv.dataset.page', { snapshotId, offset: 4 })).toMatchObject({ code: 'invalid_request' });
    const summary = await call('cv.compute.summary', { snapshotId, field: 'amount' });
    expect(summary).toMatchObject({ code: 'field_unavailable' });
  });

  it('marks partial amounts and probability series in the descriptor', async () => {
    const partial = setup({ bars: bars([1, 2], (i) => (i === 0 ? { amount: 1 } : {})) });
    expect(await partial.call('cv.chart.snapshot', {})).toMatchObject({
      data: {
        fields: ['time', 'open', 'high', 'low', 'close', 'volume', 'amount'],
        metadata: { amountCoverage: 'partial', priceUnit: 'provider-native' },
        capturedAtMs: 1_700_000_000_000,
        dataRevision: 3,
        rowCount: 2,
        fromTime: 1000,
        toTime: 1060,
      },
    });
    const odds = setup({ seriesKind: 'probability', bars: bars([40, 55]), timeZone: 'UTC' });
    const snapshotId = await odds.capture();
    expect(await odds.call('cv.dataset.page', { snapshotId })).toMatchObject({
      data: { seriesKind: 'probability', points: [{ time: 1000, value: 40 }, { time: 1060, value: 55 }] },
    });
    expect(await odds.call('cv.compute.summary', { snapshotId, field: 'close' })).toMatchObject({ code: 'field_unavailable' });
  });

  it.each([
    ['data still loading', { displayedGeneration: -1 }, 'data_not_ready'],
    ['no bars yet', { bars: [] }, 'data_not_ready'],
    ['a repeated time', { bars: [...bars([1]), ...bars([2])] }, 'invalid_chart_data'],
    ['a high below the close', { bars: bars([1, 2], (i) => (i === 1 ? { high: 1.5 } : {})) }, 'invalid_chart_data'],
    ['a negative volume', { bars: bars([1], () => ({ volume: -1 })) }, 'invalid_chart_data'],
    ['a probability above 100', { seriesKind: 'probability', bars: bars([101]) }, 'invalid_chart_data'],
    ['an unknown series kind', { seriesKind: 'tick' }, 'invalid_chart_data'],
    ['bars that are no list', { bars: null }, 'invalid_chart_data'],
  ])('refuses to capture %s', async (_, state, code) => {
    const { call, store } = setup(state as Partial<ChartState>);
    expect(await call('cv.chart.snapshot', {})).toMatchObject({ status: 'error', code });
    expect(store.retainedSnapshots).toBe(0);
  });

  it('holds two snapshots per session until one is released, and frees their bytes', async () => {
    const { call, capture, store } = setup();
    const first = await capture();
    await capture();
    expect(await call('cv.chart.snapshot', {})).toMatchObject({ code: 'snapshot_capacity' });
    const bytes = store.retainedBytes;
    expect(await call('cv.dataset.release', { snapshotId: first })).toMatchObject({ data: { released: true } });
    expect(store.retainedBytes).toBeLessThan(bytes);
    expect(await call('cv.dataset.page', { snapshotId: first })).toMatchObject({ code: 'snapshot_unavailable' });
    expect(await capture()).toBe('chart-snapshot-3');
  });

  it('leaves no listener on a long session for a released snapshot', () => {
    const { store } = setup();
    // The session's signal lives as long as the session; it counts who listens.
    const listening = new Set<unknown>();
    const signal = {
      aborted: false,
      addEventListener: (_: string, listener: unknown) => void listening.add(listener),
      removeEventListener: (_: string, listener: unknown) => void listening.delete(listener),
    };
    const session = { signal, sessionIdentity: 's1' };
    const ctx = { context: chart, signal: new AbortController().signal, session, checkpoint() {} } as never;
    for (let i = 0; i < 20; i++) store.release(store.capture(ctx).descriptor.snapshotId, ctx);
    expect(listening.size).toBe(0);
    expect(store.retainedBytes).toBe(0);
  });

  it('drops the snapshots of a chart that changed', async () => {
    const { call, capture, changeChart, store, session, context } = setup();
    const snapshotId = await capture();
    changeChart();
    expect(store.retainedSnapshots).toBe(0);
    expect(await call('cv.dataset.page', { snapshotId }, chart)).toMatchObject({ code: 'context_stale' });
    session.rebindChart(context());
    expect(await call('cv.dataset.page', { snapshotId })).toMatchObject({ code: 'snapshot_unavailable' });
    expect(await call('cv.compute.sma', { snapshotId, field: 'close', period: 1 })).toMatchObject({
      code: 'snapshot_unavailable',
    });
  });

  it('sums with compensation, keeps the first extremes and refuses overflow', async () => {
    const closes = [1e16, 1, 1, 5, 5, 1];
    const { call, capture } = setup({ bars: bars(closes) });
    const snapshotId = await capture();
    expect(await call('cv.compute.summary', { snapshotId, field: 'close', offset: 1 })).toMatchObject({
      data: { source: 'chart', snapshotId, offset: 1, count: 5, sum: 13, mean: 2.6, min: 1, minTime: 1060, max: 5, maxTime: 1180 },
    });
    expect(await call('cv.compute.summary', { snapshotId, field: 'close', count: 3 })).toMatchObject({
      data: { sum: 1e16 + 2, first: 1e16, last: 1, fromTime: 1000, toTime: 1120 },
    });
    for (const bad of [{}, { datasetId: 'm', snapshotId }, { snapshotId, offset: 6 }, { snapshotId, offset: 2, count: 5 }]) {
      expect(await call('cv.compute.summary', { field: 'close', ...bad })).toMatchObject({ code: 'invalid_request' });
    }
    const huge = setup({ bars: bars([1e308, 1e308]) });
    expect(await huge.call('cv.compute.summary', { snapshotId: await huge.capture(), field: 'close' })).toMatchObject({
      code: 'numeric_overflow',
    });
  });

  it('pages the moving average from the first row on', async () => {
    const { call, capture } = setup();
    const snapshotId = await capture();
    expect(await call('cv.compute.sma', { snapshotId, field: 'close', period: 3 })).toMatchObject({
      data: {
        points: [
          { time: 1000, ready: false },
          { time: 1060, ready: false },
          { time: 1120, ready: true, value: 2 },
          { time: 1180, ready: true, value: 3 },
        ],
        hasMore: false,
        totalRows: 4,
      },
    });
    expect(await call('cv.compute.sma', { snapshotId, field: 'close', period: 2, offset: 2, limit: 1 })).toMatchObject({
      data: { offset: 2, nextOffset: 3, hasMore: true, points: [{ time: 1120, ready: true, value: 2.5 }] },
    });
  });

  it('computes over a market dataset of this session, and without the store refuses the reference', async () => {
    const datasets: MarketDatasetSource = {
      getForCompute: (datasetId) => ({
        descriptor: { datasetId, capturedAtMs: 5 },
        seriesKind: 'ohlcv',
        rows: bars([2, 4]),
      }),
    };
    const { call } = setup({}, datasets);
    expect(await call('cv.compute.summary', { datasetId: 'market-1', field: 'close' })).toEqual({
      status: 'ok',
      requestId: 'r1',
      data: expect.objectContaining({ source: 'market', datasetId: 'market-1', capturedAtMs: 5, mean: 3 }),
    });
    expect(await setup().call('cv.compute.sma', { datasetId: 'market-1', field: 'close', period: 1 })).toMatchObject({
      code: 'snapshot_unavailable',
    });
  });

  it('lets lower limits only', () => {
    expect(() => new ChartSnapshotStore(() => ({}) as ChartState, { maxRows: 15_001 })).toThrow('invalid_contract');
    expect(() => new ChartSnapshotStore(() => ({}) as ChartState, { pageRows: 5 } as never)).toThrow('invalid_contract');
    expect(new ChartSnapshotStore(() => ({}) as ChartState, { ttlMs: 10 }).limits.ttlMs).toBe(10);
  });
});
