// The OHLC legend over the chart and the data window of the side panel:
// one bar (or the displayed quote) with its change from the bar before.
// Both follow the crosshair; a hidden data window only remembers the time.
// Everything is written as text, and only where it changed: realtime bars
// redraw the legend every frame.

import type { Bar, MarketSeriesKind, QuoteSnapshot } from '../bridge/commands';
import { format } from '../i18n/messages';
import { shownName } from '../i18n/shown_name';
import { LOCALIZED } from '../i18n/translate';
import type { InstrumentRow } from '../market/instruments';
import { setAttribute, setClass, setClassName, setHidden, setText } from '../shell/dom_writes';
import { chartMessages as m } from './messages';
import { formPrice, priceForm, signed, volumeText, type PriceForm } from './number_format';

export interface LegendSource {
  bars(): readonly Bar[];
  kind(): MarketSeriesKind;
  instrument(): InstrumentRow;
  quote(): QuoteSnapshot | null;
  locale(): string;
  /** Crosshair and label time of a bar. */
  timeLabel(time: number): string;
  /** The page's short form of the translator, for the composed legend texts. */
  translate(text: string): string;
  /** The volume legend shows on OHLCV charts (the volume overlay is on and the settings allow it). */
  volumeLegend?(): boolean;
}

const DATA_FIELDS = ['time', 'open', 'high', 'low', 'close', 'change', 'change-percent', 'volume'] as const;
type DataField = (typeof DATA_FIELDS)[number];
const FIELD_LABELS: Record<DataField, string> = {
  time: m.dataTime,
  open: m.dataOpen,
  high: m.dataHigh,
  low: m.dataLow,
  close: m.dataClose,
  change: m.dataChange,
  'change-percent': m.dataChangePercent,
  volume: m.dataVolume,
};

const shanghaiClock = new Intl.DateTimeFormat('en-GB', { timeZone: 'Asia/Shanghai', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });

/** The legend text of OHLC values with the signed change and percent against `previousClose`. */
export function ohlcText(
  values: { open: number; high: number; low: number; close: number },
  previousClose: number | null,
  form: PriceForm,
): { text: string; up: boolean } {
  const change = previousClose === null ? 0 : values.close - previousClose;
  const percent = previousClose === null || previousClose === 0 ? 0 : (change / previousClose) * 100;
  const text = format(m.legendOhlc, {
    open: formPrice(values.open, form),
    high: formPrice(values.high, form),
    low: formPrice(values.low, form),
    close: formPrice(values.close, form),
    change: signed(formPrice(change, form === 'probability' ? 'fixed2' : form), change),
    percent: `${signed(percent.toFixed(2), percent)}%`,
  });
  return { text, up: change >= 0 };
}

/** Sets up the data window's rows inside its panel (once). */
function buildDataWindow(doc: Document): void {
  const panel = doc.getElementById('data-window-panel');
  if (panel === null || doc.getElementById('data-window-symbol') !== null) return;
  const symbol = doc.createElement('p');
  symbol.id = 'data-window-symbol';
  // Name and code only: outside text the translator leaves alone.
  symbol.setAttribute(LOCALIZED, '');
  symbol.className = 'data-window-symbol';
  const list = doc.createElement('dl');
  list.className = 'data-window-values';
  for (const field of DATA_FIELDS) {
    const term = doc.createElement('dt');
    term.textContent = FIELD_LABELS[field];
    const value = doc.createElement('dd');
    value.id = `data-window-${field}`;
    value.textContent = '--';
    list.append(term, value);
  }
  panel.append(symbol, list);
}

export class Legend {
  readonly #doc: Document;
  readonly #source: LegendSource;
  /** Time of the bar the data window last showed. */
  dataWindowTime: number | null = null;

  constructor(doc: Document, source: LegendSource) {
    this.#doc = doc;
    this.#source = source;
    buildDataWindow(doc);
  }

  #el(id: string): HTMLElement | null {
    return this.#doc.getElementById(id);
  }

  #form(): PriceForm {
    return priceForm(this.#source.instrument().kind, this.#source.kind());
  }

  #volume(value: number): string {
    return volumeText(value, this.#source.locale(), { hundredMillion: m.hundredMillion, tenThousand: m.tenThousand });
  }

  /** Legend and data window for one bar against the bar before it. */
  showBarLegend(bar: Bar, previous: Bar | undefined): void {
    const values = this.#el('legend-values');
    const volume = this.#el('volume-legend');
    if (values !== null) {
      if (this.#source.kind() === 'probability') {
        const change = previous === undefined ? 0 : bar.close - previous.close;
        setText(
          values,
          this.#source.translate(
            format(m.legendProbability, {
              outcome: this.#source.instrument().prediction?.outcome || m.yes,
              value: bar.close.toFixed(1),
              change: signed(change.toFixed(1), change),
            }),
          ),
        );
        setClassName(values, `legend-values ${change >= 0 ? 'up' : 'down'}`);
        setAttribute(values, 'title', null);
        if (volume !== null) setHidden(volume, true);
      } else {
        const { text, up } = ohlcText(bar, previous?.close ?? null, this.#form());
        setText(values, this.#source.translate(text));
        setClassName(values, `legend-values ${up ? 'up' : 'down'}`);
        setAttribute(values, 'title', null);
        if (volume !== null) {
          setHidden(volume, this.#source.volumeLegend?.() === false);
          setText(this.#volumeSpan(volume), this.#volume(bar.volume));
        }
      }
    }
    this.showDataWindow(bar, previous);
  }

  #volumeSpan(container: HTMLElement): HTMLElement {
    let span = container.querySelector('span');
    if (span === null) {
      span = this.#doc.createElement('span');
      container.append(span);
    }
    return span;
  }

  /** The displayed quote when there is one (data window on the last bar), else the last bar. */
  showLatestLegend(): void {
    const bars = this.#source.bars();
    const last = bars[bars.length - 1];
    const previous = bars[bars.length - 2];
    const quote = this.#source.quote();
    const values = this.#el('legend-values');
    if (quote !== null && this.#source.kind() === 'ohlcv' && values !== null) {
      const { text, up } = ohlcText({ open: quote.open, high: quote.high, low: quote.low, close: quote.last }, quote.previousClose, this.#form());
      setText(values, this.#source.translate(text));
      setClassName(values, `legend-values ${up ? 'up' : 'down'}`);
      setAttribute(values, 'title', this.#source.translate(format(m.quoteReceived, { time: shanghaiClock.format(quote.receivedAt * 1000) })));
      const volume = this.#el('volume-legend');
      if (volume !== null) {
        setHidden(volume, this.#source.volumeLegend?.() === false);
        setText(this.#volumeSpan(volume), this.#volume(quote.volume));
      }
      this.showDataWindow(last, previous);
      return;
    }
    if (last === undefined) {
      if (values !== null) {
        setText(values, '');
        setClassName(values, 'legend-values');
      }
      this.showDataWindow(undefined, undefined);
      return;
    }
    this.showBarLegend(last, previous);
  }

  /** The crosshair moved onto the bar at `time`, or left the bars (null). */
  crosshairMoved(time: number | null): void {
    const bars = this.#source.bars();
    const index = time === null ? -1 : barIndexAt(bars, time);
    if (index < 0) this.showLatestLegend();
    else this.showBarLegend(bars[index]!, bars[index - 1]);
  }

  /** The data window tab opened: the last bar. */
  dataWindowOpened(): void {
    const bars = this.#source.bars();
    this.showDataWindow(bars[bars.length - 1], bars[bars.length - 2]);
  }

  showDataWindow(bar: Bar | undefined, previous: Bar | undefined): void {
    this.dataWindowTime = bar?.time ?? null;
    const panel = this.#el('data-window-panel');
    if (panel === null || panel.hidden) return;
    const instrument = this.#source.instrument();
    const symbol = this.#el('data-window-symbol');
    if (symbol !== null) {
      const name = shownName(instrument.name);
      setText(symbol, `${name.text} · ${instrument.code}`);
      setAttribute(symbol, 'title', name.cut ? `${name.full} · ${instrument.code}` : null);
    }
    const set = (field: DataField, text: string, trend: 'up' | 'down' | null = null) => {
      const cell = this.#el(`data-window-${field}`);
      if (cell === null) return;
      setText(cell, text);
      setClass(cell, 'up', trend === 'up');
      setClass(cell, 'down', trend === 'down');
    };
    if (bar === undefined) {
      for (const field of DATA_FIELDS) set(field, '--');
      return;
    }
    const form = this.#form();
    set('time', this.#source.timeLabel(bar.time));
    set('open', formPrice(bar.open, form));
    set('high', formPrice(bar.high, form));
    set('low', formPrice(bar.low, form));
    set('close', formPrice(bar.close, form));
    if (previous === undefined) {
      set('change', '--');
      set('change-percent', '--');
    } else {
      const change = bar.close - previous.close;
      const trend = change >= 0 ? 'up' : 'down';
      set('change', signed(formPrice(change, form === 'probability' ? 'fixed2' : form), change), trend);
      if (previous.close === 0) set('change-percent', '--');
      else {
        const percent = (change / previous.close) * 100;
        set('change-percent', `${signed(percent.toFixed(2), percent)}%`, trend);
      }
    }
    set('volume', this.#source.kind() === 'probability' ? '--' : this.#volume(bar.volume));
  }
}

/** Index of the bar with exactly this time, or -1. */
export function barIndexAt(bars: readonly Bar[], time: number): number {
  let low = 0;
  let high = bars.length - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const at = bars[middle]!.time;
    if (at === time) return middle;
    if (at < time) low = middle + 1;
    else high = middle - 1;
  }
  return -1;
}
