// The Polymarket provider itself (not a fake provider) against the fake
// Polymarket gateway, through the MCP chain: catalog pages up to the last
// one, and the watchlist holding its markets.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startFakeProgram } from './harness';
import { startMcpChain, type McpChain } from './mcp_chain';

let chain: McpChain;
let gateway: { firstLine: string; stop(): Promise<void> };
let tdx: { firstLine: string; stop(): Promise<void> };

beforeAll(async () => {
  gateway = await startFakeProgram('fake-polymarket');
  tdx = await startFakeProgram('fake-tdx');
  chain = await startMcpChain(
    { NO_PROXY: '*', CORVANE_POLYMARKET_GATEWAY_URL: gateway.firstLine.trim(), CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}` },
    [],
  );
}, 300_000);

afterAll(async () => {
  await chain?.close();
  await gateway?.stop();
  await tdx?.stop();
});

describe('Polymarket through the SDK client', () => {
  it('cv_market_catalog pages the provider to its last page, which has no cursor', async () => {
    const seen: string[] = [];
    let cursor: string | undefined;
    for (let pages = 0; pages < 10; pages++) {
      const page = await chain.call('cv_market_catalog', { providerId: 'polymarket', venue: 'POLYMARKET', limit: 2, ...(cursor === undefined ? {} : { cursor }) });
      expect(page, JSON.stringify(page)).toMatchObject({ status: 'ok', data: { coverage: 'provider-page' } });
      const data = page.data as { items: Array<{ symbol: string; kind: string }>; nextCursor?: string };
      for (const item of data.items) {
        expect(item.kind).toBe('prediction');
        seen.push(item.symbol);
      }
      cursor = data.nextCursor;
      if (cursor === undefined) break;
    }
    expect(cursor).toBeUndefined();
    expect(seen).toEqual(['POLYMARKET:1001', 'POLYMARKET:2001', 'POLYMARKET:3002', 'POLYMARKET:6001']);
  });

  it('cv_watchlist_add and cv_watchlist_list keep every Polymarket entry of the watchlist', async () => {
    const symbols = ['1001', '1002', '2001', '2002', '3001', '3002', '6001', '6002'].map((code) => `POLYMARKET:${code}`);
    const added = await chain.call('cv_watchlist_add', { items: symbols.map((symbol) => ({ providerId: 'polymarket', symbol })) });
    expect(added, JSON.stringify(added)).toMatchObject({ status: 'ok' });
    const listed = await chain.call('cv_watchlist_list', { limit: 100 });
    expect(listed, JSON.stringify(listed)).toMatchObject({ status: 'ok' });
    const items = (listed.data as { items: Array<{ key: string; resolved: boolean; symbol?: { name: string } }> }).items;
    const keys = items.map((item) => item.key);
    for (const symbol of symbols) expect(keys).toContain(`polymarket|${symbol}`);
    // The listed (Yes) side of each market resolves to its catalog row.
    expect(items.find((item) => item.key === 'polymarket|POLYMARKET:1001')).toMatchObject({
      resolved: true,
      symbol: { name: 'Will it rain in Paris tomorrow?', kind: 'prediction' },
    });
  });
});
