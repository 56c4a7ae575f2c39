import { beforeEach, describe, expect, it } from 'vitest';
import { DrawingJournal } from '../../../../src/chart/drawings/journal';
import { DRAWINGS_KEY, DRAWING_TOOL_TYPES } from '../../../../src/chart/drawings/store';
import { createLineTools, type LineTools } from '../../../../src/chart/line-tools/line_tools';
import { DrawingSession } from '../../../../src/features/drawings/session';
import { drawingMessages as m } from '../../../../src/features/drawings/messages';
import { fakeChart } from '../../chart/line-tools/fake_chart';

const TIMES = Array.from({ length: 30 }, (_, i) => 1_700_000_000 + i * 86_400);
const line = (id: string) => ({ id, toolType: 'HorizontalLine', points: [{ timestamp: TIMES[3], price: 10 }], options: { line: { color: '#2962ff', width: 1 } } });

/** A page's drawing session; pages given the same `data` share one workspace. */
function rig(stored?: Record<string, unknown>, data = new Map<string, string>()) {
  if (stored !== undefined) data.set(DRAWINGS_KEY, JSON.stringify({ version: 1, scopes: stored }));
  let writes = 0;
  const storage = {
    data,
    getItem: (key: string) => data.get(key) ?? null,
    setItem: (key: string, value: string) => {
      writes += 1;
      data.set(key, value);
    },
  };
  const tools: LineTools = createLineTools(fakeChart(TIMES).chart, fakeChart(TIMES).series);
  const banners: string[] = [];
  let scope = 'tdx|SH:600000|none';
  let primary = true;
  const session = new DrawingSession({
    tools,
    journal: new DrawingJournal(storage, DRAWING_TOOL_TYPES),
    scope: () => scope,
    legacyScope: () => (primary ? scope.split('|').slice(1).join('|') : null),
    mutating: () => false,
    banner: (text) => banners.push(text),
    refresh: () => {},
    closeProperties: () => {},
  });
  return {
    storage,
    tools,
    session,
    banners,
    writes: () => writes,
    setScope: (next: string, isPrimary = true) => {
      scope = next;
      primary = isPrimary;
    },
    saved: () => (JSON.parse(data.get(DRAWINGS_KEY) ?? '{"scopes":{}}') as { scopes: Record<string, unknown[]> }).scopes,
  };
}

beforeEach(() => (document.body.innerHTML = ''));

describe('drawing session', () => {
  it('saves nothing for a scope before its drawings are loaded', () => {
    const r = rig({ 'tdx|SH:600000|none': [line('kept')] });
    // The first load failed: no bars were shown, so nothing was loaded; the user draws on an empty chart.
    r.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[1]!, price: 5 }]);
    r.session.record();
    r.session.leave();
    r.setScope('tdx|SH:600001|none');
    r.session.ensureLoaded();
    expect(r.writes()).toBe(0);
    expect(r.saved()['tdx|SH:600000|none']).toEqual([line('kept')]);
  });

  it.each([
    ['a stored list the import refuses (a trend line of one point)', (r: ReturnType<typeof rig>) => r],
    // A list that reached memory but cannot be shown (options nested deeper than the serialiser goes).
    ['a list in memory that cannot be shown', (r: ReturnType<typeof rig>) => r.session.scopes.set('tdx|SH:600001|none', `[{"id":"deep","toolType":"HorizontalLine","points":[{"timestamp":${TIMES[2]},"price":9}],"options":${'{"a":'.repeat(6000)}1${'}'.repeat(6000)}}]`)],
  ])('a failed load of %s clears the chart and saves nothing of the scope before under the new one', (_, spoil) => {
    const oneSided = { id: 'one', toolType: 'TrendLine', points: [{ timestamp: TIMES[2], price: 9 }], options: {} };
    const r = rig({ 'tdx|SH:600000|none': [line('a')], 'tdx|SH:600001|none': [oneSided] });
    spoil(r);
    r.session.ensureLoaded();
    r.session.leave();
    r.setScope('tdx|SH:600001|none');
    expect(() => r.session.ensureLoaded()).not.toThrow();
    expect(r.tools.exportLineTools()).toBe('[]');
    expect(r.writes()).toBe(0);
    r.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[1]!, price: 5 }]);
    r.session.record();
    const saved = r.saved();
    expect(saved['tdx|SH:600000|none']).toEqual([line('a')]);
    expect(saved['tdx|SH:600001|none']!.map((drawing) => (drawing as { id: string }).id)).not.toContain('a');
    expect(saved['tdx|SH:600001|none']).toHaveLength(1);
  });

  it('writes nothing on a switch when the list is unchanged, and a saved scope becomes the newest', () => {
    const r = rig({ 'tdx|SH:600000|none': [line('a')], 'tdx|SH:600001|none': [line('b')] });
    r.session.ensureLoaded();
    r.session.leave();
    expect(r.writes()).toBe(0);
    r.setScope('tdx|SH:600001|none');
    r.session.ensureLoaded();
    expect(JSON.parse(r.tools.exportLineTools())).toEqual([line('b')]);
    r.setScope('tdx|SH:600000|none');
    r.session.leave();
    r.session.ensureLoaded();
    r.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[1]!, price: 5 }]);
    r.session.record();
    expect(Object.keys(r.saved())).toEqual(['tdx|SH:600001|none', 'tdx|SH:600000|none']);
  });

  it('finds the older key for the primary listing and saves under the provider key', () => {
    const r = rig({ 'SH:600000|none': [line('old')] });
    r.session.ensureLoaded();
    expect(JSON.parse(r.tools.exportLineTools())).toEqual([line('old')]);
    r.tools.removeAllLineTools();
    r.session.record();
    expect(r.saved()['tdx|SH:600000|none']).toEqual([]);
  });

  it('undoes and redoes through the history, one write each', () => {
    const r = rig();
    r.session.ensureLoaded();
    r.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[1]!, price: 5 }]);
    r.session.record();
    const writes = r.writes();
    r.session.undo();
    expect(r.tools.exportLineTools()).toBe('[]');
    expect(r.saved()['tdx|SH:600000|none']).toEqual([]);
    r.session.redo();
    expect(JSON.parse(r.tools.exportLineTools())).toHaveLength(1);
    expect(r.writes()).toBe(writes + 2);
  });

  it('under a write by another window, undo shows the state, banners the conflict and writes nothing', () => {
    const r = rig();
    r.session.ensureLoaded();
    r.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[1]!, price: 5 }]);
    r.session.record();
    const foreign = JSON.stringify({ version: 1, scopes: {} });
    r.storage.data.set(DRAWINGS_KEY, foreign);
    const writes = r.writes();
    r.session.undo();
    expect(r.tools.exportLineTools()).toBe('[]');
    expect(r.banners).toEqual([m.journalConflict]);
    expect(r.writes()).toBe(writes);
    expect(r.storage.data.get(DRAWINGS_KEY)).toBe(foreign);
  });

  it('a list the chart cannot show stays stored through saves of other scopes until the user draws over it', () => {
    const unshowable = line('unshowable');
    const r = rig({ 'tdx|SH:600001|none': [unshowable], 'tdx|SH:600000|none': [line('a')] });
    // The store accepts the list; the chart's import refuses it.
    const importLineTools = r.tools.importLineTools.bind(r.tools);
    r.tools.importLineTools = (text) => !text.includes('unshowable') && importLineTools(text);
    r.setScope('tdx|SH:600001|none');
    r.session.ensureLoaded();
    expect(r.banners).toEqual([m.corruptIgnored]);
    expect(r.tools.exportLineTools()).toBe('[]');
    r.session.leave();
    expect(r.writes()).toBe(0);
    r.setScope('tdx|SH:600000|none');
    r.session.ensureLoaded();
    r.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[1]!, price: 5 }]);
    r.session.record();
    r.session.undo();
    expect(r.writes()).toBe(2);
    expect(r.saved()['tdx|SH:600001|none']).toEqual([unshowable]);
    expect(r.saved()['tdx|SH:600000|none']).toEqual([line('a')]);

    r.session.leave();
    r.setScope('tdx|SH:600001|none');
    r.session.ensureLoaded();
    r.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[4]!, price: 7 }]);
    r.session.record();
    expect(r.saved()['tdx|SH:600001|none']).toEqual(JSON.parse(r.tools.exportLineTools()));
    expect(r.saved()['tdx|SH:600001|none']).toHaveLength(1);
    expect(r.banners).toEqual([m.corruptIgnored, m.corruptIgnored]);
  });

  it('two pages of one workspace: a page that read before the other saved is refused its edit and writes nothing', () => {
    const data = new Map<string, string>();
    const first = rig({ 'tdx|SH:600000|none': [line('a')] }, data);
    const second = rig(undefined, data);
    for (const page of [first, second]) page.session.ensureLoaded();
    first.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[1]!, price: 5 }]);
    first.session.record();
    const saved = data.get(DRAWINGS_KEY);
    expect(first.saved()['tdx|SH:600000|none']).toHaveLength(2);

    second.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[2]!, price: 6 }]);
    second.session.record();
    second.session.undo();
    second.session.leave();
    expect(second.banners).toEqual([m.journalConflict, m.journalConflict]);
    expect(second.writes()).toBe(0);
    expect(data.get(DRAWINGS_KEY)).toBe(saved);

    // A page opened after the save works from it.
    const third = rig(undefined, data);
    third.session.ensureLoaded();
    third.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[3]!, price: 7 }]);
    third.session.record();
    expect(third.banners).toEqual([]);
    expect(third.saved()['tdx|SH:600000|none']).toHaveLength(3);
  });
});
