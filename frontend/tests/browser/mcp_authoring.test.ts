// An outside AI client writes a user indicator: the MCP SDK's own client
// runs the shipped program's --mcp-stdio bridge against the page on
// cz-browser-host (fake providers); it reads the guide, validates a source,
// tests the draft on the chart's bars and installs it once the user clicked
// "确认应用" on a card naming the draft's indicator, version and disposition.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { READY_MS, startMcpChain, type McpChain } from './mcp_chain';

const SOURCE = `defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'user.e2e_close', indicatorVersion: 1,
  name: { 'zh-CN': '收盘线', 'en-US': 'Close line' }, inputs: {},
  supports: { seriesKinds: ['ohlcv'] },
  create(context) {
    const line = context.layers.createSeries({ key: 'close', type: 'line', pane: 'main', options: { color: '#2962ff', lineWidth: 1 } });
    return { update(event) { line.setValues(event.bars.map((bar) => bar.close), { dirtyFrom: event.changedFrom }); } };
  },
});`;

describe('indicator authoring by an outside client', () => {
  let chain: McpChain;

  beforeAll(async () => {
    chain = await startMcpChain();
  }, 240_000);

  afterAll(async () => {
    await chain?.close();
  });

  const call = async (name: string, input: Record<string, unknown>, options: { chart?: boolean } = {}) =>
    (await chain.call(name, input, options)) as unknown as { status: string; code?: string; data: Record<string, any> };

  /** Waits until the chart shows its bars. */
  async function readyChart(): Promise<void> {
    const giveUp = Date.now() + READY_MS;
    do {
      const current = await call('cv_chart_current', {});
      if (current.status === 'ok' && current.data.ready === true) return;
      await new Promise((resolve) => setTimeout(resolve, 200));
    } while (Date.now() < giveUp);
    throw new Error('the chart never became ready');
  }

  it('validates, tests on the chart, and installs after the user allows it', async () => {
    const names = (await chain.client.listTools()).tools.map((tool) => tool.name).filter((name) => name.startsWith('cv_indicator_'));
    expect(names.slice(-7)).toEqual([
      'cv_indicator_guide',
      'cv_indicator_source',
      'cv_indicator_validate',
      'cv_indicator_draft_release',
      'cv_indicator_test',
      'cv_indicator_install',
      'cv_indicator_library_remove',
    ]);
    expect((await call('cv_indicator_guide', {})).data.template).toContain('defineIndicator');

    const validated = await call('cv_indicator_validate', { source: SOURCE });
    expect(validated).toMatchObject({ status: 'ok', data: { valid: true, indicatorId: 'user.e2e_close', indicatorVersion: 1, disposition: 'new' } });
    const { draftId } = validated.data;

    await readyChart();
    const tested = await call('cv_indicator_test', { draftId }, { chart: true });
    expect(tested).toMatchObject({
      status: 'ok',
      data: { valid: true, stage: 'runtime', coveredReasons: ['initial', 'history', 'realtime', 'reconciliation'], allOutputsEmpty: false },
    });
    expect(tested.data.sampleRows).toBeGreaterThan(0);
    expect(tested.data.series).toEqual([expect.objectContaining({ key: 'close', ready: tested.data.sampleRows })]);

    const installing = call('cv_indicator_install', { draftId });
    const card = chain.page.locator('.ai-approval');
    await card.waitFor({ timeout: 60_000 });
    expect(await card.locator('code').textContent()).toBe('cv.indicator.install');
    expect(await card.locator('.ai-approval-overview').textContent()).toBe(`草稿：${draftId}\n指标：user.e2e_close，版本 1\n方式：新增`);
    await card.locator('[data-api-action="approve"]').click();
    expect(await installing).toMatchObject({ status: 'ok', data: { indicatorId: 'user.e2e_close', indicatorVersion: 1, state: 'installed' } });

    const library = await call('cv_indicator_library', {});
    expect(library.data.items.map((item: { id: string }) => item.id)).toEqual(['user.e2e_close']);
    // The installed draft is used up.
    expect(await call('cv_indicator_draft_release', { draftId })).toMatchObject({ status: 'error', code: 'snapshot_unavailable' });
  }, 180_000);
});
