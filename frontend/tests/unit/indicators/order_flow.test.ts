import { describe, expect, it } from 'vitest';
import { OrderFlowFeed, marketFactsFor, type TradeBatch, type TradeEvent } from '../../../src/indicators/order_flow';

const trade = (price: number, symbol = 'BINANCE:BTCUSDT'): TradeEvent => ({ providerId: 'binance_spot', symbol, eventKind: 'aggregate-trade', price, quantity: 1 });
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

function feed() {
  const resets: string[] = [];
  const batches: TradeBatch[] = [];
  let now = 1000;
  const order = new OrderFlowFeed((kind) => resets.push(kind), () => (now += 1));
  order.setSelection('binance_spot', 'BINANCE:BTCUSDT');
  order.onTrades((batch) => batches.push(batch));
  return { order, resets, batches };
}

describe('order-flow feed', () => {
  it('TDX and Polymarket offer no depth or trades and stay disconnected', () => {
    for (const provider of ['tdx', 'polymarket']) {
      const order = new OrderFlowFeed(() => {});
      order.setSelection(provider, 'SH:600000');
      expect(order.capabilities()).toMatchObject({ depth: { supported: false }, trades: { supported: false, eventKinds: [] } });
      expect(order.status()).toEqual({ state: 'disconnected' });
    }
    expect(marketFactsFor('okx_swap').trades.eventKinds).toEqual(['trade']);
  });

  it('a burst of 2001 trades arrives as a batch of the newest one, marked buffer-overflow', async () => {
    const { order, resets, batches } = feed();
    for (let i = 1; i <= 2001; i += 1) order.pushTrade(trade(i));
    await tick();
    expect(batches).toHaveLength(1);
    expect(batches[0]!.events.map((event) => event.price)).toEqual([2001]);
    expect(batches[0]!.resetReason).toBe('buffer-overflow');
    expect(resets).toEqual(['trades']);
  });

  it('a burst within the limit is one batch; only the first batch after a reset carries the reason', async () => {
    const { order, batches } = feed();
    order.pushTrade(trade(1));
    order.pushTrade(trade(2));
    await tick();
    order.pushTrade(trade(3));
    await tick();
    expect(batches.map((batch) => [batch.events.length, batch.resetReason])).toEqual([
      [2, 'initial'],
      [1, undefined],
    ]);
  });

  it('a reconnect starts a new epoch with reason source-reset and restarts both kinds', async () => {
    const { order, resets, batches } = feed();
    order.pushTrade(trade(1));
    await tick();
    order.updateConnection('connecting', 'reconnecting');
    order.pushTrade(trade(2));
    await tick();
    expect(batches[1]!.streamEpoch).not.toBe(batches[0]!.streamEpoch);
    expect(batches[1]!.resetReason).toBe('source-reset');
    expect(resets).toEqual(['trades', 'depth']);
    expect(order.status()).toEqual({ state: 'connecting', reason: 'reconnecting' });
  });

  it('a gap of 5 without restart marks the stream incomplete until the next reset', async () => {
    const { order, batches } = feed();
    order.reportTradeGap({ dropped: 5 });
    order.pushTrade(trade(1));
    await tick();
    order.pushTrade(trade(2));
    await tick();
    expect(batches.map((batch) => [batch.completeSinceSubscriptionStart, batch.droppedSinceSubscriptionStart])).toEqual([
      [false, 5],
      [false, 5],
    ]);
    expect(order.status()).toEqual({ state: 'degraded', reason: 'trade-sequence-gap' });
    order.updateConnection('degraded');
    order.pushTrade(trade(3));
    await tick();
    expect(batches[2]).toMatchObject({ completeSinceSubscriptionStart: true, droppedSinceSubscriptionStart: 0 });
    expect(() => order.reportTradeGap({ dropped: -1 })).toThrow('indicator trade gap dropped count must be a non-negative integer');
  });

  it('switching symbol drops the depth and ignores late pushes for the old one', async () => {
    const { order, batches } = feed();
    order.pushDepth({ providerId: 'binance_spot', symbol: 'BINANCE:BTCUSDT', bids: [{ price: 1, quantity: 1 }], asks: [] });
    expect(order.getDepth()?.bids).toEqual([{ price: 1, quantity: 1 }]);
    order.setSelection('binance_spot', 'BINANCE:ETHUSDT');
    expect(order.getDepth()).toBeNull();
    order.pushDepth({ providerId: 'binance_spot', symbol: 'BINANCE:BTCUSDT', bids: [], asks: [] });
    order.pushTrade(trade(1));
    await tick();
    expect([order.getDepth(), batches]).toEqual([null, []]);
  });

  it('per-indicator subscriptions need the declaration and take a new id at a new epoch', async () => {
    const { order } = feed();
    const plain = order.forIndicator({ id: 'a.b', supports: { seriesKinds: ['ohlcv'] } });
    expect(() => plain.onTrades(() => {})).toThrow('indicator a.b must declare supports.requires.trades before calling onTrades()');
    expect(() => plain.onDepth(() => {})).toThrow('indicator a.b must declare supports.requires.depth before calling onDepth()');
    const seen: string[] = [];
    order.forIndicator({ id: 'a.b', supports: { seriesKinds: ['ohlcv'], requires: { trades: ['aggregate-trade'] } } }).onTrades((batch) => seen.push(batch.subscriptionId));
    order.pushTrade(trade(1));
    await tick();
    order.pushTrade(trade(2));
    await tick();
    order.updateConnection('connecting');
    order.pushTrade(trade(3));
    await tick();
    expect(seen[0]).toBe(seen[1]);
    expect(seen[2]).not.toBe(seen[1]);
    expect(seen[0]).toMatch(/^a\.b:1:\d+$/);
  });
});
