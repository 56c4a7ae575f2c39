// Each built tool family end to end: the MCP SDK's client → the shipped
// program's --mcp-stdio bridge → the broker → the page's MCP server → the
// family over the workspace's hosts → the real dispatcher (fake market
// providers) — and back. Writes that ask wait for a click on the card.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { READY_MS, startMcpChain, type McpChain } from './mcp_chain';

let chain: McpChain;

beforeAll(async () => {
  chain = await startMcpChain();
  // The chart shows the start-up instrument before the chart tools are asked.
  await chain.page.waitForFunction(() => document.querySelector('#chart canvas') !== null);
}, 300_000);

afterAll(async () => {
  await chain?.close();
});

const data = <T = Record<string, unknown>>(outcome: { status: string; code?: string; data?: unknown }): T => {
  expect(outcome, JSON.stringify(outcome)).toMatchObject({ status: 'ok' });
  return outcome.data as T;
};

interface Ctx {
  provider: string;
  instrument: string;
  resolution: string;
  adjustment: string;
  selectionGeneration: number;
}

/** The chart's context once it shows data (cv_chart_current says ready). */
async function readyContext(): Promise<Ctx> {
  const giveUp = Date.now() + READY_MS;
  do {
    const current = data<{ ready: boolean; selection: Ctx }>(await chain.call('cv_chart_current', {}));
    if (current.ready) return current.selection;
    await new Promise((resolve) => setTimeout(resolve, 100));
  } while (Date.now() < giveUp);
  throw new Error('the chart never became ready');
}

describe('tool families through the SDK client', () => {
  it('help: serves a guide by topic; an unknown topic is refused before the tool runs', async () => {
    const guide = data<{ topic: string; guide: string }>(await chain.call('cv_ai_help', { topic: 'market' }));
    expect(guide.topic).toBe('market');
    expect(guide.guide.length).toBeGreaterThan(100);
    // Arguments outside the listed schema are refused by the server before any tool runs.
    await expect(chain.call('cv_ai_help', { topic: 'weather' })).rejects.toMatchObject({ code: -32602 });
  });

  it('providers: lists the installed providers with their capabilities', async () => {
    const listed = data<{ items: Array<{ id: string; enabled: boolean; capabilities: { history: boolean } }>; total: number }>(
      await chain.call('cv_market_providers', { limit: 100 }),
    );
    expect(listed.total).toBe(listed.items.length);
    const chart = await readyContext();
    expect(listed.items.find((each) => each.id === chart.provider)).toMatchObject({ enabled: true, capabilities: { history: true } });
  });

  it('market history → page → release: a dataset of the asked rows, paged, then gone', async () => {
    const chart = await readyContext();
    const found = data<{ items: Array<{ symbol: string; kind: string }> }>(
      await chain.call('cv_market_search', { query: chart.instrument.split(':')[1], providerId: chart.provider }),
    );
    const kind = found.items.find((each) => each.symbol === chart.instrument)!.kind;
    const history = data<{ datasetId: string; rowCount: number; requestedCount: number }>(
      await chain.call('cv_market_history', {
        providerId: chart.provider,
        symbol: chart.instrument,
        kind,
        resolution: chart.resolution,
        adjustment: chart.adjustment,
        count: 120,
      }),
    );
    expect(history.requestedCount).toBe(120);
    expect(history.rowCount).toBeGreaterThan(0);
    const first = data<{ rows: Array<{ time: number }>; total: number; nextOffset?: number }>(
      await chain.call('cv_market_page', { datasetId: history.datasetId, offset: 0, limit: 50 }),
    );
    expect(first.total).toBe(history.rowCount);
    expect(first.rows).toHaveLength(Math.min(50, history.rowCount));
    const second = data<{ rows: Array<{ time: number }> }>(
      await chain.call('cv_market_page', { datasetId: history.datasetId, offset: first.rows.length, limit: 50 }),
    );
    if (second.rows.length > 0) expect(second.rows[0]!.time).toBeGreaterThan(first.rows.at(-1)!.time);
    expect(data(await chain.call('cv_market_release', { datasetId: history.datasetId }))).toEqual({ released: true });
    expect(await chain.call('cv_market_page', { datasetId: history.datasetId })).toMatchObject({ code: 'snapshot_unavailable' });
  });

  it('watchlist add: stores the provider key once, without a click', async () => {
    const chart = await readyContext();
    const item = { providerId: chart.provider, symbol: chart.instrument };
    const before = data<{ total: number }>(await chain.call('cv_watchlist_list', {}));
    const added = data<{ changed: boolean; count: number }>(await chain.call('cv_watchlist_add', { items: [item, item] }));
    expect(added).toEqual({ changed: true, count: before.total + 1 });
    expect(data(await chain.call('cv_watchlist_add', { items: [item] }))).toEqual({ changed: false, count: before.total + 1 });
    const listed = data<{ items: Array<{ key: string; resolved: boolean }> }>(await chain.call('cv_watchlist_list', {}));
    expect(listed.items.map((each) => each.key)).toContain(`${item.providerId}|${item.symbol}`);
    expect(await chain.page.locator('.ai-approval').count()).toBe(0);
    const stored = await chain.page.evaluate(() => localStorage.getItem('corvane-zozi.watchlist.v1'));
    expect(JSON.parse(stored ?? 'null')?.symbols).toContain(`${item.providerId}|${item.symbol}`);
    expect(await chain.call('cv_watchlist_add', { items: [{ providerId: chart.provider, symbol: 'sh600000' }] })).toMatchObject({
      code: 'invalid_request',
    });
  });

  it('snapshot → page → sma: the committed bars, paged, and their moving average', async () => {
    await readyContext();
    const snapshot = data<{ snapshotId: string; rowCount: number; seriesKind: string }>(
      await chain.call('cv_chart_snapshot', {}, { chart: true }),
    );
    expect(snapshot).toMatchObject({ seriesKind: 'ohlcv' });
    expect(snapshot.rowCount).toBeGreaterThan(10);
    const page = data<{ bars: Array<{ time: number; close: number }>; totalRows: number }>(
      await chain.call('cv_dataset_page', { snapshotId: snapshot.snapshotId, offset: 5, limit: 10 }, { chart: true }),
    );
    expect(page.totalRows).toBe(snapshot.rowCount);
    expect(page.bars).toHaveLength(10);
    const before = data<{ bars: Array<{ close: number }> }>(
      await chain.call('cv_dataset_page', { snapshotId: snapshot.snapshotId, offset: 3, limit: 2 }, { chart: true }),
    );
    const sma = data<{ points: Array<{ time: number; ready: boolean; value?: number }> }>(
      await chain.call('cv_compute_sma', { snapshotId: snapshot.snapshotId, field: 'close', period: 3, offset: 5, limit: 10 }, { chart: true }),
    );
    // The average at offset 5 reaches back into the two rows before the page.
    const closes = [...before.bars, ...page.bars].map((row) => row.close);
    expect(sma.points.map((point) => point.time)).toEqual(page.bars.map((bar) => bar.time));
    sma.points.forEach((point, i) => {
      expect(point.ready).toBe(true);
      expect(point.value).toBeCloseTo((closes[i]! + closes[i + 1]! + closes[i + 2]!) / 3, 9);
    });
    expect(data(await chain.call('cv_dataset_release', { snapshotId: snapshot.snapshotId }, { chart: true }))).toMatchObject({
      released: true,
    });
  });

  it('save_file: the card names the file, not its content; approved it lands in the result root, denied nothing does', async () => {
    const content = '# Report\n\n<b>kept as text</b>\n';
    const saving = chain.call('cv_result_save_file', { source: 'text', destination: 'documents', filename: 'chain report.md', content });
    const card = chain.page.locator('.ai-approval', { hasText: 'cv.result.save_file' });
    await card.waitFor({ timeout: 30_000 });
    const shown = (await card.locator('.ai-approval-overview').textContent()) ?? '';
    expect(shown).toContain('chain report.md');
    expect(shown).toContain(String(Buffer.byteLength(content)));
    expect(shown).not.toContain('kept as text');
    await chain.decide('cv.result.save_file', true);
    const saved = data<{ saved: boolean; filename: string; bytes: number }>(await saving);
    expect(saved).toMatchObject({ saved: true, filename: 'chain report.md', bytes: Buffer.byteLength(content) });
    expect(readFileSync(join(chain.resultRoot, 'chain report.md'), 'utf8')).toBe(content);

    const refused = chain.call('cv_result_save_file', { source: 'text', destination: 'documents', filename: 'denied.md', content });
    await chain.page.locator('.ai-approval', { hasText: 'denied.md' }).waitFor({ timeout: 30_000 });
    await chain.decide('cv.result.save_file', false);
    expect(await refused).toMatchObject({ isError: true, code: 'cancelled' });
    expect(existsSync(join(chain.resultRoot, 'denied.md'))).toBe(false);
    // Nothing pending is left beside the saved file.
    expect(readdirSync(chain.resultRoot)).toEqual(['chain report.md']);
  });

  it('indicators: a built-in added with given inputs; inputs the form would refuse are refused with their path', async () => {
    await readyContext();
    const definitions = data<{ items: Array<{ id: string; runtimeKind: string }> }>(await chain.call('cv_indicator_definitions', { limit: 100 }));
    expect(definitions.items).toContainEqual(expect.objectContaining({ id: 'builtin.rsi', runtimeKind: 'trusted' }));
    const added = data<{ instanceId: string; state: string }>(
      await chain.call('cv_indicator_add', { indicatorId: 'builtin.rsi', inputsJson: '{"period":7}' }, { chart: true }),
    );
    expect(added.state).toBe('configured');
    const read = data<{ inputsJson: string }>(await chain.call('cv_indicator_inputs_get', { instanceId: added.instanceId }, { chart: true }));
    expect(JSON.parse(read.inputsJson)).toMatchObject({ period: 7 });
    const refused = await chain.call('cv_indicator_inputs_set', { instanceId: added.instanceId, inputsJson: '{"period":2.5}' }, { chart: true });
    expect(refused).toMatchObject({ isError: true, code: 'invalid_request', path: expect.stringContaining('period') });
    const instances = data<{ items: Array<{ instanceId: string; running: boolean; failed: boolean }> }>(
      await chain.call('cv_indicator_instances', {}, { chart: true }),
    );
    expect(instances.items).toContainEqual(expect.objectContaining({ instanceId: added.instanceId, running: true, failed: false }));
    expect(data(await chain.call('cv_indicator_remove', { instanceId: added.instanceId }, { chart: true }))).toMatchObject({
      state: 'removed',
    });
  });

  it('chart navigation: a resolution change commits the promised selection, and the session follows it', async () => {
    const chart = await readyContext();
    const providers = data<{ items: Array<{ id: string; capabilities: { resolutions: string[] } }> }>(
      await chain.call('cv_market_providers', { limit: 100 }),
    );
    const resolution = providers.items.find((each) => each.id === chart.provider)!.capabilities.resolutions.find((each) => each !== chart.resolution)!;
    const moved = data<{ from: Ctx; selection: Ctx; ready: boolean }>(
      await chain.call('cv_chart_resolution', { expected: { ...chart }, resolution }),
    );
    expect(moved.from).toEqual(chart);
    expect(moved.selection).toEqual({ ...chart, resolution, selectionGeneration: chart.selectionGeneration + 1 });
    expect(await readyContext()).toEqual(moved.selection);
    // The old selection is stale now.
    expect(await chain.call('cv_chart_resolution', { expected: chart, resolution: chart.resolution })).toMatchObject({
      code: 'context_stale',
    });
  });
});
