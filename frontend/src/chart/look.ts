// The chart's colours and visibility flags as the chart settings resolve
// them for a theme, and their lightweight-charts options. The chart view
// applies these whenever the theme or the settings change.

import { ColorType, type CandlestickSeriesPartialOptions, type ChartOptions, type DeepPartial } from 'lightweight-charts';

export interface CandleColors {
  upColor: string;
  downColor: string;
  borderUpColor: string;
  borderDownColor: string;
  wickUpColor: string;
  wickDownColor: string;
}

/** The candle opacities in force, 0..100, [up, down]; bodies are 0 while hidden. */
export interface CandleOpacity {
  body: [number, number];
  border: [number, number];
  wick: [number, number];
}

export interface ChartLook {
  theme: 'dark' | 'light';
  background: string;
  textColor: string;
  paneSeparator: string;
  paneSeparatorHover: string;
  verticalGrid: string;
  horizontalGrid: string;
  verticalGridVisible: boolean;
  horizontalGridVisible: boolean;
  crosshair: string;
  crosshairLabel: string;
  crosshairLabelsVisible: boolean;
  axisLine: string;
  candles: CandleColors & { borderVisible: boolean; wickVisible: boolean; priceLineColor: string };
  candleOpacity: CandleOpacity;
  lastPriceLineVisible: boolean;
}

/** Chart options: background, text, separators, grid, crosshair and axis borders. */
export function chartOptionsOf(look: ChartLook): DeepPartial<ChartOptions> {
  const line = { color: look.crosshair, labelBackgroundColor: look.crosshairLabel, labelVisible: look.crosshairLabelsVisible };
  return {
    layout: {
      background: { type: ColorType.Solid, color: look.background },
      textColor: look.textColor,
      panes: { separatorColor: look.paneSeparator, separatorHoverColor: look.paneSeparatorHover },
    },
    grid: {
      vertLines: { color: look.verticalGrid, visible: look.verticalGridVisible },
      horzLines: { color: look.horizontalGrid, visible: look.horizontalGridVisible },
    },
    crosshair: { vertLine: line, horzLine: line },
    timeScale: { borderColor: look.axisLine },
    rightPriceScale: { borderColor: look.axisLine },
  };
}

/** Candlestick colours, borders, wicks and the last-price line (the series' visibility stays the chart's). */
export function candleOptionsOf(look: ChartLook): CandlestickSeriesPartialOptions {
  return { ...look.candles, ...lastPriceOptionsOf(look) };
}

/** The last-price line of the bar, line, area and baseline series. */
export function lastPriceOptionsOf(look: ChartLook): { priceLineVisible: boolean; lastValueVisible: boolean } {
  return { priceLineVisible: look.lastPriceLineVisible, lastValueVisible: look.lastPriceLineVisible };
}
