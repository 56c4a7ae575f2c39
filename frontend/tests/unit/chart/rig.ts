// A chart controller on a hand-driven clock and frame scheduler, a recording
// chart surface and scripted commands, over the shell's markup.
import { vi } from 'vitest';
import { createAppState } from '../../../src/app/state';
import type { Bar, CommandClient, HistoryResponse, ProviderDescriptor } from '../../../src/bridge/commands';
import type { ChartSurface, PriceLineSpec, ScaleMode, SeriesStyle, TimeRange } from '../../../src/chart/chart_view';
import type { CandleOpacity, ChartLook } from '../../../src/chart/look';
import type { PriceForm } from '../../../src/chart/number_format';
import { ChartController } from '../../../src/chart/controller';
import type { ChartExtensions } from '../../../src/chart/extensions';
import type { Scheduler } from '../../../src/chart/scheduler';
import { emptyInstrument, type InstrumentRow } from '../../../src/market/instruments';
import { writeShell } from '../../../src/shell/markup';
import { startTranslator, translator, type Locale } from '../../../src/i18n/translate';
import { descriptor } from '../market/fixtures';

export class ManualScheduler implements Scheduler {
  wall: number;
  mono = 1_000;
  #next = 1;
  timers = new Map<number, { at: number; run: () => void }>();
  frames = new Map<number, () => void>();

  constructor(wall: number) {
    this.wall = wall;
  }
  now = () => this.wall;
  monotonic = () => this.mono;
  setTimeout = (run: () => void, ms: number) => {
    const id = this.#next++;
    this.timers.set(id, { at: this.mono + ms, run });
    return id;
  };
  clearTimeout = (id: number) => void this.timers.delete(id);
  requestFrame = (run: () => void) => {
    const id = this.#next++;
    this.frames.set(id, run);
    return id;
  };
  cancelFrame = (id: number) => void this.frames.delete(id);

  /** Runs the pending animation frames (those requested meanwhile wait for the next). */
  frame(): void {
    const due = [...this.frames.values()];
    this.frames.clear();
    for (const run of due) run();
  }

  /** Moves both clocks and runs the timers that fall due, in order. */
  async advance(ms: number): Promise<void> {
    const end = this.mono + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (due === undefined) break;
      this.wall += due[1].at - this.mono;
      this.mono = due[1].at;
      this.timers.delete(due[0]);
      due[1].run();
      await settle();
    }
    this.wall += end - this.mono;
    this.mono = end;
  }
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}

export class RecordingSurface implements ChartSurface {
  writes: Bar[][] = [];
  updates: Array<{ bar: Bar; historical: boolean }> = [];
  range: TimeRange | null = null;
  logical: TimeRange | null = null;
  onRange: (range: TimeRange | null) => void = () => {};
  onCrosshair: (time: number | null) => void = () => {};
  styles: SeriesStyle[] = [];
  priceLines: PriceLineSpec[][] = [];
  scale: { mode: ScaleMode; inverted: boolean; auto: boolean } = { mode: 'normal', inverted: false, auto: true };
  priceRange: TimeRange | null = null;
  forms: PriceForm[] = [];
  write(bars: readonly Bar[], style: SeriesStyle, volume: boolean) {
    this.writes.push([...bars]);
    this.styles.push(style);
    this.volumeVisible = volume;
  }
  update(bar: Bar, historical: boolean) {
    this.updates.push({ bar, historical });
  }
  clear() {}
  setTimeFormat() {}
  setPriceForm(form: PriceForm) {
    this.forms.push(form);
  }
  mainVisible = true;
  setMainVisible(visible: boolean) {
    this.mainVisible = visible;
  }
  volumeVisible: boolean | null = null;
  setVolumeVisible(visible: boolean) {
    this.volumeVisible = visible;
  }
  setPriceLines(lines: readonly PriceLineSpec[]) {
    this.priceLines.push([...lines]);
  }
  setScale(mode: ScaleMode, inverted: boolean, auto: boolean) {
    this.scale = { mode, inverted, auto };
  }
  scaleAuto() {
    return this.scale.auto;
  }
  visiblePriceRange() {
    return this.priceRange;
  }
  setVisiblePriceRange(range: TimeRange) {
    this.priceRange = range;
    this.scale.auto = false;
  }
  onCrosshairMove(handler: (time: number | null) => void) {
    this.onCrosshair = handler;
  }
  visibleLogicalRange() {
    return this.logical;
  }
  visibleTimeRange() {
    return this.range;
  }
  setVisibleTimeRange(range: TimeRange) {
    this.range = range;
  }
  setVisibleLogicalRange(range: TimeRange) {
    this.logical = range;
  }
  onVisibleLogicalRangeChange(handler: (range: TimeRange | null) => void) {
    this.onRange = handler;
  }
  setLabel() {}
  candleOpacity: CandleOpacity = { body: [100, 100], border: [100, 100], wick: [100, 100] };
  applyLook(look: ChartLook) {
    this.candleOpacity = look.candleOpacity;
  }
  candleAppearance() {
    return { visible: this.styles.at(-1) === 'candles' && this.mainVisible, ...this.candleOpacity };
  }
  remove() {}
}

export function bars(count: number, end: number, step: number, base = 10): Bar[] {
  return Array.from({ length: count }, (_, i) => {
    const close = base + i / 100;
    return { time: end - (count - 1 - i) * step, open: close, high: close + 1, low: close - 1, close, volume: 100 + i };
  });
}

export function reply(symbol: string, list: Bar[], extra: Partial<HistoryResponse> = {}): HistoryResponse {
  return { symbol, seriesKind: 'ohlcv', bars: list, diagnostics: { source: 'test', host: 'h1', latencyMs: 5 }, ...extra };
}

export const stock: InstrumentRow = {
  symbol: 'SH:600000',
  code: '600000',
  name: 'PFYH',
  exchange: 'SH',
  kind: 'stock',
  providerId: 'tdx',
  providerDisplayName: 'TDX',
  venue: 'SH',
  realtime: false,
  quote: true,
};

export const btc: InstrumentRow = {
  symbol: 'BINANCE:BTCUSDT',
  code: 'BTC/USDT',
  name: 'Bitcoin',
  exchange: 'BINANCE',
  kind: 'crypto',
  providerId: 'binance_spot',
  providerDisplayName: 'Binance',
  venue: 'BINANCE',
  realtime: true,
  quote: true,
};

export type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

export interface Rig {
  chart: ChartController;
  scheduler: ManualScheduler;
  surface: RecordingSurface;
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  handler: { current: Handler };
  session: Map<string, string>;
}

/** `handle` answers a command (throw to reject; a promise to hold it). Unhandled commands answer null. */
export function makeRig(
  options: {
    wall?: number;
    handle?: Handler;
    session?: Map<string, string>;
    providers?: ProviderDescriptor[];
    ext?: Partial<ChartExtensions>;
    locale?: Locale;
  } = {},
): Rig {
  const locale = options.locale ?? 'zh-CN';
  document.body.innerHTML = '<main id="app"></main>';
  writeShell(document.getElementById('app')!);
  // The page's translator, as start-up runs it over the shell (nothing for Chinese).
  startTranslator(document.getElementById('app')!, locale);
  const scheduler = new ManualScheduler(options.wall ?? Date.UTC(2026, 11, 16, 2, 0));
  const surface = new RecordingSurface();
  const calls: Rig['calls'] = [];
  const handler = { current: options.handle ?? (() => null) };
  const commands: CommandClient = {
    call: (cmd, args) => {
      calls.push({ cmd, args: args as Record<string, unknown> });
      try {
        return Promise.resolve(handler.current(cmd, args as Record<string, unknown>)) as never;
      } catch (reason) {
        return Promise.reject(reason);
      }
    },
  };
  const session = options.session ?? new Map<string, string>();
  const sessionStore = { getItem: (key: string) => session.get(key) ?? null, setItem: (key: string, value: string) => void session.set(key, value) };
  const state = createAppState({ edition: 'cn', defaultEnabledProviderIds: [] }, emptyInstrument, locale, 'dark', scheduler.now, sessionStore);
  const providers = options.providers ?? ['tdx', 'binance_spot'].map((id) => ({
    ...descriptor(id),
    capabilities: { ...descriptor(id).capabilities, resolutions: ['1', '5', '60', '1D'] },
  }));
  const byId = new Map(providers.map((p) => [p.id, p]));
  const chart = new ChartController(
    {
      doc: document,
      commands,
      state,
      storage: localStorage,
      toast: vi.fn(),
      provider: (id) => byId.get(id),
      providerEnabled: (id) => byId.get(id)?.enabled === true,
      enterNoProviderState: vi.fn(),
      leaveNoProviderState: vi.fn(),
      translate: translator(locale),
    },
    surface,
    scheduler,
    options.ext,
  );
  return { chart, scheduler, surface, calls, handler, session };
}

export const named = (calls: Rig['calls'], cmd: string) => calls.filter((call) => call.cmd === cmd);
