// Ten Polymarket markets as the gateway really writes them (77-digit token
// ids, unicode, lists as JSON texts, absent and null fields, one question of
// 21,600 characters), through the Polymarket provider and the MCP chain:
// the watchlist holding all of them, and the opposite side of one, is
// listed and quoted, through the MCP client and by the assistant. A name
// longer than the output's 8,192 characters made the whole list
// "invalid_output".
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { lastToolResult, runState, send, startProvider, text, toolCall, useProvider } from './fake_chat_provider';
import { startFakeProgram } from './harness';
import { startMcpChain, type McpChain } from './mcp_chain';

const token = (i: number, side: number) => `${'71321045679252212594626385532706912750332728571942532289631379312455583992'}${i}${side}`;

const QUESTIONS = [
  'Will the Fed decrease interest rates by 25 bps after the March 2026 meeting?',
  'Bitcoin above $100,000 on December 31? 🚀',
  'Will “Oppenheimer” win Best Picture at the 96th Academy Awards — or will another film take it?',
  '2026 年上海是否会举办世界博览会？',
  // A peer's question far past what a tool answer may carry for a name.
  'Will Elon Musk tweet between 250–274 times from Dec 13 to Dec 20, 2026? '.repeat(300),
  'Ukraine x Russia ceasefire in 2026?',
  'Will the highest temperature in London be 12°C or higher on Dec 18?',
  'Nobel Peace Prize 2026: Médecins Sans Frontières?',
  'Will ETH reach $5k in December?\nResolution details below.',
  'Super Bowl LXI: Kansas City Chiefs vs. Philadelphia Eagles — who wins? (Chiefs)',
];

function market(i: number): Record<string, unknown> {
  const base: Record<string, unknown> = {
    id: String(500000 + i),
    question: QUESTIONS[i],
    conditionId: `0x${'ab'.repeat(31)}${i.toString(16).padStart(2, '0')}`,
    slug: `market-${i}-${'slug'.repeat(20)}`,
    description: `This market will resolve to "Yes" if …\n\n${'Details. '.repeat(i === 4 ? 40_000 : 200)}`,
    resolutionSource: i % 2 === 0 ? '' : 'https://www.example.org/source',
    endDate: i % 3 === 0 ? null : '2026-12-31T12:00:00Z',
    active: true,
    closed: false,
    outcomes: i % 2 === 0 ? '["Yes", "No"]' : ['Yes', 'No'],
    clobTokenIds: JSON.stringify([token(i, 1), token(i, 2)]),
    outcomePrices: i % 4 === 0 ? '["0.0005", "0.9995"]' : JSON.stringify([String((i + 1) / 11), String(1 - (i + 1) / 11)]),
    volumeNum: 123456.789 * (i + 1),
    liquidityNum: i === 3 ? null : 9876.54321,
    oneDayPriceChange: i === 5 ? undefined : -0.0123,
    image: 'https://polymarket-upload.s3.us-east-2.amazonaws.com/x.png',
    events: [{ id: '1', title: 'Event', slug: 'event' }],
  };
  return base;
}

let chain: McpChain;
let gateway: { firstLine: string; stop(): Promise<void> };
let tdx: { firstLine: string; stop(): Promise<void> };
let provider: Awaited<ReturnType<typeof startProvider>>;

beforeAll(async () => {
  const file = join(mkdtempSync(join(tmpdir(), 'corvane-polymarket-')), 'markets.jsonl');
  writeFileSync(file, QUESTIONS.map((_, i) => JSON.stringify(market(i))).join('\n') + '\n');
  gateway = await startFakeProgram('fake-polymarket', ['--markets', file]);
  provider = await startProvider([toolCall('call_list', 'cv_watchlist_list', { input: { limit: 100 } }), text('11 entries.')]);
  tdx = await startFakeProgram('fake-tdx');
  chain = await startMcpChain(
    {
      NO_PROXY: '*',
      CORVANE_POLYMARKET_GATEWAY_URL: gateway.firstLine.trim(),
      CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}`,
      CORVANE_TEST_CREDENTIAL_STORE: 'memory',
    },
    [],
  );
}, 300_000);

afterAll(async () => {
  await chain?.close();
  await gateway?.stop();
  await tdx?.stop();
  await provider?.close();
});

describe('a watchlist of ten Polymarket markets', () => {
  it('is listed and quoted', async () => {
    const catalog = await chain.call('cv_market_catalog', { providerId: 'polymarket', venue: 'POLYMARKET', limit: 50 });
    expect(catalog, JSON.stringify(catalog)).toMatchObject({ status: 'ok' });
    const symbols = (catalog.data as { items: Array<{ symbol: string }> }).items.map((item) => item.symbol);
    expect(symbols).toHaveLength(10);
    const opposite = `POLYMARKET:${token(0, 2)}`;
    const added = await chain.call('cv_watchlist_add', {
      items: [...symbols, opposite].map((symbol) => ({ providerId: 'polymarket', symbol })),
    });
    expect(added, JSON.stringify(added)).toMatchObject({ status: 'ok' });

    const listed = await chain.call('cv_watchlist_list', { limit: 100 });
    expect(listed, JSON.stringify(listed).slice(0, 4000)).toMatchObject({ status: 'ok' });
    const items = (listed.data as { items: Array<{ key: string; resolved: boolean; symbol?: { symbol: string; name: string } }> }).items;
    const polymarket = items.filter((item) => item.key.startsWith('polymarket|'));
    expect(polymarket.map((item) => item.key)).toEqual([...symbols, opposite].map((symbol) => `polymarket|${symbol}`));
    expect(polymarket.map((item) => item.resolved)).toEqual([...symbols.map(() => true), false]);
    const names = polymarket.slice(0, 10).map((item) => item.symbol!.name);
    expect(names).toContain(QUESTIONS[3]);
    const long = names.find((name) => name.startsWith('Will Elon Musk'))!;
    expect([...long].length).toBeLessThanOrEqual(513);
    expect(long.endsWith('…')).toBe(true);

    const quoted = await chain.call('cv_watchlist_quotes', { limit: 100 });
    expect(quoted, JSON.stringify(quoted).slice(0, 4000)).toMatchObject({ status: 'ok' });
  }, 120_000);

  it("is read by the assistant's own call", async () => {
    const { page } = chain;
    await useProvider(page, provider.url);
    await send(page, '看看自选');
    await runState(page, 'completed');
    const result = lastToolResult(provider.bodies[1]!);
    expect(result.status, JSON.stringify(result).slice(0, 4000)).toBe('ok');
    const items = (result as { data: { items: Array<{ key: string; resolved: boolean }> } }).data.items;
    expect(items.filter((item) => item.key.startsWith('polymarket|')).map((item) => item.resolved)).toEqual([
      ...Array.from({ length: 10 }, () => true),
      false,
    ]);
  }, 120_000);
});
