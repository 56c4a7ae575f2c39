import { beforeEach, describe, expect, it } from 'vitest';
import { closeColorPicker, enhanceColorInput, normalizeHexColor, wireColorPickers } from '../../../../src/shell/color_picker';
import { MARKERS_KEY, readMarkerStore, writeMarkerStore, type ChartMarker } from '../../../../src/features/drawings/markers';
import { roundPrice } from '../../../../src/features/drawings';
import { readDrawingStyle, styleOptions } from '../../../../src/features/drawings/style';

const marker = (id: string, overrides: Partial<ChartMarker> = {}): ChartMarker => ({
  id, time: 1_700_000_000, shape: 'arrowUp', position: 'belowBar', color: '#2962FF', text: '', size: 1, visible: true, ...overrides,
});

function store(initial?: unknown) {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(MARKERS_KEY, JSON.stringify(initial));
  return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

describe('colour picker', () => {
  beforeEach(() => {
    closeColorPicker(false);
    document.body.innerHTML = '';
  });

  it.each([
    ['ABCDEF', '#abcdef'],
    ['#AbCdEf', '#abcdef'],
    [' 2962ff ', '#2962ff'],
    ['abc', null],
    ['#12345g', null],
  ])('normalises %s', (text, expected) => expect(normalizeHexColor(text)).toBe(expected));

  it('turns colour inputs into swatches, shows the default swatch, and keeps a disabled one closed', () => {
    document.body.innerHTML = '<label><input id="a" type="color"></label><input id="b" type="color" value="#f23645" disabled>';
    wireColorPickers(document.body);
    const a = document.getElementById('a') as HTMLInputElement;
    const triggers = document.querySelectorAll<HTMLButtonElement>('.cv-color-trigger');
    expect(triggers).toHaveLength(2);
    expect(a.type).toBe('text');
    expect(a.readOnly).toBe(true);
    a.value = '';
    enhanceColorInput(a);
    expect(triggers[1]!.disabled).toBe(true);
    triggers[1]!.click();
    expect(document.querySelector('.cv-color-popover')).toBeNull();
  });

  it('chooses a palette colour with input and change events, without an opacity section for a plain input', () => {
    document.body.innerHTML = '<input id="a" type="color" value="#2962ff">';
    wireColorPickers(document.body);
    const a = document.getElementById('a') as HTMLInputElement;
    const events: string[] = [];
    a.addEventListener('input', () => events.push('input'));
    a.addEventListener('change', () => events.push('change'));
    document.querySelector<HTMLButtonElement>('.cv-color-trigger')!.click();
    const popover = document.querySelector<HTMLElement>('.cv-color-popover')!;
    expect(popover.hidden).toBe(false);
    expect(popover.querySelector<HTMLElement>('.cv-color-opacity')!.hidden).toBe(true);
    expect(popover.querySelector('[aria-checked="true"]')!.getAttribute('data-color')).toBe('#2962ff');
    popover.querySelector<HTMLButtonElement>('[data-color="#f23645"]')!.click();
    expect(a.value).toBe('#f23645');
    expect(events).toEqual(['input', 'change']);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(popover.hidden).toBe(true);
  });
});

describe('marker store', () => {
  it('drops a whole list with one marker of size 4 and reads only the first 500 scopes', () => {
    const scopes: Record<string, unknown> = { 'tdx|SH:600000|none|1D': [marker('a'), marker('b', { size: 4 })] };
    for (let i = 0; i < 501; i += 1) scopes[`tdx|SH:${600001 + i}|none|60`] = [marker('m')];
    const read = readMarkerStore(store({ version: 1, scopes }));
    expect(read.has('tdx|SH:600000|none|1D')).toBe(false);
    expect(read.size).toBe(499);
  });

  it('writes the 500 newest scopes', () => {
    const target = store();
    const scopes = new Map<string, ChartMarker[]>(Array.from({ length: 501 }, (_, i) => [`SH:${600000 + i}|none|1D`, [marker('m')]]));
    expect(writeMarkerStore(target, scopes)).toBe(true);
    const written = Object.keys((JSON.parse(target.data.get(MARKERS_KEY)!) as { scopes: object }).scopes);
    expect(written).toHaveLength(500);
    expect(written[0]).toBe('SH:600001|none|1D');
  });
});

describe('drawing style', () => {
  it('reads sizes and ranges per tool, and keeps the position colours fixed', () => {
    expect(readDrawingStyle('UpArrow', { arrow: { color: '#089981', size: 40, opacity: 0.5 } })).toMatchObject({ color: '#089981', size: 40, opacity: 0.5, min: 16, max: 64, step: 2 });
    expect(readDrawingStyle('Highlighter', { line: { color: 'rgba(255, 235, 59, .4)', width: 20 } })).toMatchObject({ color: '#ffeb3b', opacity: 0.4, min: 8, max: 40 });
    expect(readDrawingStyle('Circle', {})).toMatchObject({ color: '#2962ff', size: 1, opacity: 0.1 });
    expect(readDrawingStyle('LongShortPosition', {})).toMatchObject({ color: '#089981', colorFixed: true });
    expect(styleOptions('TrendLine', '#abcdef', 0.5, 3, {})).toEqual({ line: { color: 'rgba(171, 205, 239, 0.50)', width: 3 } });
  });

  it('rounds prices to the step and its decimals', () => {
    expect(roundPrice(10.123456, 0.01)).toBe(10.12);
    expect(roundPrice(0.30000000000000004, 0.1)).toBe(0.3);
    expect(roundPrice(Number.NaN, 0.01)).toBeNaN();
    expect(roundPrice(5.5, 0)).toBe(5.5);
  });
});
