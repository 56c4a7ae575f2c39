import { describe, expect, it } from 'vitest';
import {
  candleColors,
  chartLook,
  colorWithOpacity,
  defaultChartSettings,
  readChartSettings,
} from '../../../src/features/settings/chart_settings';
import {
  TIME_ZONE_MODES,
  displayTimeZone,
  loadDisplayTimeZoneMode,
  offsetLabel,
  utcOffsetMinutes,
} from '../../../src/features/settings/time_zone';
import { loadTheme } from '../../../src/features/settings/theme';
import { loadLocale } from '../../../src/i18n/locale';

const base = { ...defaultChartSettings(), appearanceByTheme: undefined };
const doc = (fields: Record<string, unknown>) => JSON.stringify({ ...base, ...fields });

describe('chart settings document', () => {
  it('moves a version 1 top-level appearance under the theme it is read with', () => {
    const reading = readChartSettings(doc({ version: 1, backgroundColor: '#ABCDEF' }), 'light');
    expect(reading.status).toBe('valid');
    expect(reading.settings.appearanceByTheme).toEqual({ dark: {}, light: { backgroundColor: '#abcdef' } });
  });

  it('fills a missing bodyVisible, opacity and border colour from the same document', () => {
    const { settings } = readChartSettings(
      doc({ version: 2, upColor: '#112233', bodyVisible: undefined, borderUpColor: undefined, upOpacity: undefined, appearanceByTheme: { dark: {}, light: {} } }),
      'dark',
    );
    expect(settings.bodyVisible).toBe(true);
    expect(settings.upOpacity).toBe(100);
    expect(settings.borderUpColor).toBe('#112233');
  });

  it.each([
    ['not JSON', '{', 'invalid'],
    ['an array', '[]', 'invalid'],
    ['a bad colour', doc({ version: 2, upColor: 'red', appearanceByTheme: { dark: {}, light: {} } }), 'invalid'],
    ['a non-boolean flag', doc({ version: 2, wickVisible: 1, appearanceByTheme: { dark: {}, light: {} } }), 'invalid'],
    ['an opacity of 101', doc({ version: 2, upOpacity: 101, appearanceByTheme: { dark: {}, light: {} } }), 'invalid'],
    ['an array appearance', doc({ version: 2, appearanceByTheme: [] }), 'invalid'],
    ['an invalid appearance', doc({ version: 2, appearanceByTheme: { dark: { crosshairOpacity: 1.5 }, light: {} } }), 'invalid'],
    ['a later version', doc({ version: 3, appearanceByTheme: { dark: {}, light: {} } }), 'unknown-version'],
  ])('%s gives the complete defaults', (_name, text, status) => {
    const reading = readChartSettings(text, 'dark');
    expect(reading.status).toBe(status);
    expect(reading.settings).toEqual(defaultChartSettings());
  });

  it('writes opacity 100 as the hex text and other opacities as rgba()', () => {
    expect(colorWithOpacity('#089981', 100)).toBe('#089981');
    expect(colorWithOpacity('#089981', 50)).toBe('rgba(8, 153, 129, 0.5)');
    expect(colorWithOpacity('#ffffff', 0)).toBe('rgba(255, 255, 255, 0)');
  });

  it('makes hidden bodies transparent while borders and wicks keep their colours', () => {
    const colors = candleColors({ ...defaultChartSettings(), bodyVisible: false });
    expect(colors.upColor).toBe('rgba(8, 153, 129, 0)');
    expect(colors.wickUpColor).toBe('#089981');
    expect(colors.borderDownColor).toBe('#f23645');
  });

  it("gives each theme its own defaults unless overridden, the separator hover 6 points more opaque", () => {
    const settings = { ...defaultChartSettings(), appearanceByTheme: { dark: { backgroundColor: '#101010' }, light: {} } };
    expect(chartLook(settings, 'dark').background).toBe('#101010');
    expect(chartLook(settings, 'light').background).toBe('#ffffff');
    expect(chartLook(settings, 'light').paneSeparator).toBe('rgba(15, 23, 42, 0.14)');
    expect(chartLook(settings, 'dark').paneSeparatorHover).toBe('rgba(148, 163, 184, 0.2)');
  });
});

describe('stored theme, locale and time zone mode', () => {
  const store = (value: string | null) => ({ getItem: () => value });
  const failing = {
    getItem: (): string | null => {
      throw new Error('denied');
    },
  };
  it.each([
    ['light', 'light', 'en-US', 'en-US', 'America/New_York', 'America/New_York'],
    ['LIGHT', 'dark', 'en', 'zh-CN', 'Mars/Base', 'exchange'],
    [null, 'dark', null, 'zh-CN', null, 'exchange'],
  ])('%j', (theme, wantTheme, locale, wantLocale, mode, wantMode) => {
    expect(loadTheme(store(theme))).toBe(wantTheme);
    expect(loadLocale(store(locale))).toBe(wantLocale);
    expect(loadDisplayTimeZoneMode(store(mode))).toBe(wantMode);
  });
  it('a failing read gives the defaults', () => {
    expect([loadTheme(failing), loadLocale(failing), loadDisplayTimeZoneMode(failing)]).toEqual(['dark', 'zh-CN', 'exchange']);
  });
});

describe('display time zone', () => {
  it('offers the 38 modes in menu order', () => {
    expect(TIME_ZONE_MODES).toHaveLength(38);
    expect(TIME_ZONE_MODES.slice(0, 3).map((mode) => mode.value)).toEqual(['UTC', 'exchange', 'system']);
    expect(TIME_ZONE_MODES.at(-1)).toEqual({ value: 'Pacific/Auckland', label: '奥克兰' });
  });

  it.each([
    ['2024-06-01T12:00:00Z', 'Asia/Kolkata', 330, 'UTC+5:30'],
    ['2024-06-01T12:00:00Z', 'UTC', 0, 'UTC'],
    ['2024-01-15T12:00:00Z', 'America/St_Johns', -210, 'UTC-3:30'],
    ['2024-01-15T12:00:00Z', 'America/New_York', -300, 'UTC-5'],
    ['2024-07-15T12:00:00Z', 'America/New_York', -240, 'UTC-4'],
    // The hour the clocks move: 06:59:59 UTC is still EST, 07:00 is EDT.
    ['2024-03-10T06:59:59Z', 'America/New_York', -300, 'UTC-5'],
    ['2024-03-10T07:00:00Z', 'America/New_York', -240, 'UTC-4'],
    ['2024-06-01T23:30:00Z', 'Asia/Shanghai', 480, 'UTC+8'],
  ])('%s in %s is %d minutes (%s)', (when, zone, minutes, label) => {
    expect(utcOffsetMinutes(new Date(when), zone)).toBe(minutes);
    expect(offsetLabel(minutes)).toBe(label);
  });

  it('maps exchange to UTC for crypto and prediction, Asia/Shanghai for the rest', () => {
    expect(displayTimeZone('exchange', { kind: 'crypto' })).toBe('UTC');
    expect(displayTimeZone('exchange', { kind: 'prediction' })).toBe('UTC');
    expect(displayTimeZone('exchange', { kind: 'stock' })).toBe('Asia/Shanghai');
    expect(displayTimeZone('Europe/Paris', { kind: 'stock' })).toBe('Europe/Paris');
  });
});
