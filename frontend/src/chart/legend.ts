// The OHLC values beside the legend title: the last bar, its change from the
// bar before. Written as text only.

import type { Bar, MarketSeriesKind } from '../bridge/commands';

function price(value: number): string {
  return value.toFixed(2);
}

export function updateLegend(element: HTMLElement, bars: readonly Bar[], kind: MarketSeriesKind): void {
  const last = bars[bars.length - 1];
  if (last === undefined) {
    element.textContent = '';
    return;
  }
  const previous = bars[bars.length - 2];
  const change = previous === undefined || previous.close === 0 ? null : ((last.close - previous.close) / previous.close) * 100;
  const changeText = change === null ? '' : ` ${change >= 0 ? '+' : ''}${change.toFixed(2)}%`;
  element.textContent =
    kind === 'probability'
      ? `${last.close.toFixed(1)}%${changeText}`
      : `O ${price(last.open)} H ${price(last.high)} L ${price(last.low)} C ${price(last.close)}${changeText}`;
}
