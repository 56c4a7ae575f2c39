// Number texts of the chart and its panels: prices by magnitude or by kind,
// quantities and volumes. Intl formatters are built once per shape.

import type { MarketSeriesKind, SymbolKind } from '../bridge/commands';

const quantityFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 8 });
const compactFormat = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 2 });

/** Decimals of a price by its magnitude: 2 from 1000 up, 4 from 1, 6 from 0.01, else 8. */
function magnitudeDecimals(value: number): number {
  const size = Math.abs(value);
  if (size >= 1000) return 2;
  if (size >= 1) return 4;
  if (size >= 0.01) return 6;
  return 8;
}

/** A price with the decimals of its magnitude, zeros kept: a price below a cent keeps its digits (0.0000155 → "0.00001550"). */
function magnitudePrice(value: number): string {
  return value.toFixed(magnitudeDecimals(value));
}

/** A probability value (0 to 100) with one decimal and "%". */
export function probabilityText(value: number): string {
  return `${value.toFixed(1)}%`;
}

/**
 * Prices of the order book and the trades: probabilities in percent, every
 * other price by its magnitude with trailing zeros and a trailing point
 * removed (12345.678 → "12345.68", 1.5 → "1.5", 10 → "10").
 */
export function panelPrice(value: number, series: MarketSeriesKind): string {
  if (series === 'probability') return probabilityText(value);
  const text = magnitudePrice(value);
  return text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text;
}

/** A quantity in "en-US" grouping with at most 8 fraction digits, whatever the page locale. */
export function quantityText(value: number): string {
  return quantityFormat.format(value);
}

/** The price form of an instrument: probability charts in percent, ETFs with 3 decimals, crypto by magnitude, else 2. */
export type PriceForm = 'probability' | 'etf' | 'magnitude' | 'fixed2';

export function priceForm(kind: SymbolKind, series: MarketSeriesKind): PriceForm {
  if (series === 'probability') return 'probability';
  if (kind === 'etf') return 'etf';
  if (kind === 'crypto') return 'magnitude';
  return 'fixed2';
}

/** A price in its form. */
export function formPrice(value: number, form: PriceForm): string {
  switch (form) {
    case 'probability':
      return probabilityText(value);
    case 'etf':
      return value.toFixed(3);
    case 'magnitude':
      return magnitudePrice(value);
    default:
      return value.toFixed(2);
  }
}

/** A change with "+" written only when it is positive. */
export function signed(text: string, value: number): string {
  return value > 0 ? `+${text}` : text;
}

/** Volume of the legend and data window: compact in "en-US", 亿 and 万 steps in "zh-CN". */
export function volumeText(value: number, locale: string, units: { hundredMillion: string; tenThousand: string }): string {
  if (locale === 'en-US') return compactFormat.format(value);
  if (Math.abs(value) >= 100_000_000) return `${(value / 100_000_000).toFixed(2)}${units.hundredMillion}`;
  if (Math.abs(value) >= 10_000) return `${(value / 10_000).toFixed(2)}${units.tenThousand}`;
  return value.toFixed(0);
}

/** The smallest price step the chart's scale should show for a form (bars give the magnitude). */
export function minimumMove(form: PriceForm, reference: number): number {
  if (form === 'probability') return 0.1;
  if (form === 'etf') return 0.001;
  if (form === 'magnitude') return 10 ** -magnitudeDecimals(reference);
  return 0.01;
}
