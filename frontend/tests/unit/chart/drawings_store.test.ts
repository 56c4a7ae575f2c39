import { describe, expect, it } from 'vitest';
import { DrawingHistory } from '../../../src/chart/drawings/history';
import { DrawingJournal } from '../../../src/chart/drawings/journal';
import { DRAWINGS_KEY, DRAWING_TOOL_TYPES, canonicalDrawingList, readDrawingStore, writeDrawingStore } from '../../../src/chart/drawings/store';
import { createLineTools } from '../../../src/chart/line-tools/line_tools';
import { fakeChart } from './line-tools/fake_chart';

const record = (id: string, points = 2, options: unknown = {}, toolType = points > 2 ? 'Brush' : 'TrendLine') => ({
  id,
  toolType,
  points: Array.from({ length: points }, (_, i) => ({ timestamp: 1_700_000_000 + i, price: 10 + i })),
  options,
});

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  let refuse = false;
  return {
    data,
    refuse: (flag: boolean) => (refuse = flag),
    getItem: (key: string) => data.get(key) ?? null,
    setItem: (key: string, value: string) => {
      if (refuse) throw new Error('QuotaExceededError');
      data.set(key, value);
    },
  };
}

const scope = (i: number) => `tdx|SH:${String(600000 + i)}|none`;

describe('drawing lists', () => {
  it.each([
    ['501 drawings', Array.from({ length: 501 }, (_, i) => record(`d${i}`))],
    ['20,001 points', [record('a', 20_001)]],
    ['null options', [record('a', 2, null)]],
    ['list options', [record('a', 2, [])]],
    ['repeated id', [record('a'), record('a')]],
    ['unknown type', [{ ...record('a'), toolType: 'Pitchfork' }]],
    ['a point without price', [{ ...record('a'), points: [{ timestamp: 1 }] }]],
    ['a trend line of one point', [record('a', 1)]],
    ['a trend line of three points', [record('a', 3, {}, 'TrendLine')]],
  ])('refuses a list with %s as a whole', (_, list) => {
    expect(canonicalDrawingList(JSON.stringify(list), DRAWING_TOOL_TYPES)).toBeNull();
  });

  it('keeps 500 drawings and 20,000 points, in canonical text', () => {
    expect(canonicalDrawingList(JSON.stringify(Array.from({ length: 500 }, (_, i) => record(`d${i}`))), DRAWING_TOOL_TYPES)).not.toBeNull();
    expect(canonicalDrawingList(` [ ${JSON.stringify(record('a', 20_000))} ] `, DRAWING_TOOL_TYPES)).toBe(JSON.stringify([record('a', 20_000)]));
  });

  it('accepts for each tool exactly the point counts the chart import accepts', () => {
    const times = Array.from({ length: 8 }, (_, i) => 1_700_000_000 + i * 86_400);
    for (const toolType of DRAWING_TOOL_TYPES) {
      for (const count of [0, 1, 2, 3, 4]) {
        const list = JSON.stringify([{ id: 'a', toolType, points: times.slice(0, count).map((timestamp) => ({ timestamp, price: 10 })), options: {} }]);
        const chart = fakeChart(times);
        const imported = createLineTools(chart.chart, chart.series).importLineTools(list);
        expect([toolType, count, canonicalDrawingList(list, DRAWING_TOOL_TYPES) !== null]).toEqual([toolType, count, imported]);
      }
    }
  });

  // Options nested deeper than the serialiser goes, and a list whose numbers grow when written again.
  const nested = `[{"id":"deep","toolType":"TrendLine","points":${JSON.stringify(record('x').points)},"options":${'{"a":'.repeat(6000)}1${'}'.repeat(6000)}}]`;
  const growing = JSON.stringify([record('grow', 2, {})]).replace('{}', `{"v":[${Array(100_000).fill('1e20').join(',')}]}`);

  it.each([
    ['options nested 6,000 deep', nested],
    ['numbers re-serialised past 2,000,000 characters', growing],
  ])('gives null for %s, in a list and in the stored document', (_, text) => {
    expect(text.length).toBeLessThan(2_000_000);
    expect(canonicalDrawingList(text, DRAWING_TOOL_TYPES)).toBeNull();
    const doc = `{"version":1,"scopes":{"${scope(0)}":${text},"${scope(1)}":${JSON.stringify([record('kept')])}}}`;
    expect([...readDrawingStore(memory({ [DRAWINGS_KEY]: doc }))]).toEqual([[scope(1), JSON.stringify([record('kept')])]]);
  });

  it('reads the first 200 scopes, keeping those it cannot use as stored, and writes the 200 newest', () => {
    const scopes: Record<string, unknown> = { 'bad key': [], 'SH:600000|none': [record('old')], 'x|SH:600001|none': [record('a', 2, null)] };
    for (let i = 0; i < 201; i += 1) scopes[scope(i)] = [];
    const storage = memory({ [DRAWINGS_KEY]: JSON.stringify({ version: 1, scopes }) });
    const read = readDrawingStore(storage);
    expect(read.size).toBe(200);
    expect(read.get('SH:600000|none')).toBe(JSON.stringify([record('old')]));
    // A key or a list this version cannot use is written back as it was.
    expect([read.get('bad key'), read.get('x|SH:600001|none')]).toEqual(['[]', JSON.stringify([record('a', 2, null)])]);
    expect(read.has(scope(196))).toBe(true);
    expect(read.has(scope(197))).toBe(false);
    const many = new Map(Array.from({ length: 201 }, (_, i) => [scope(i), '[]'] as const));
    expect(writeDrawingStore(storage, many)).toBe(true);
    const written = Object.keys((JSON.parse(storage.data.get(DRAWINGS_KEY)!) as { scopes: object }).scopes);
    expect(written).toHaveLength(200);
    expect(written[0]).toBe(scope(1));
    storage.refuse(true);
    expect(writeDrawingStore(storage, many)).toBe(false);
  });

  it('gives an empty map for a document of another version or unparsable text', () => {
    expect(readDrawingStore(memory({ [DRAWINGS_KEY]: '{"version":2,"scopes":{}}' })).size).toBe(0);
    expect(readDrawingStore(memory({ [DRAWINGS_KEY]: '{' })).size).toBe(0);
  });
});

describe('DrawingHistory', () => {
  it('keeps 50 steps back after 51 edits, records equal text once, and an edit clears redo', () => {
    const history = new DrawingHistory('loaded');
    history.record('e1');
    history.record('e1');
    expect(history.checkpoint().past).toEqual(['loaded', 'e1']);
    for (let i = 2; i <= 51; i += 1) history.record(`e${i}`);
    let undone = 0;
    let last: string | null = null;
    for (let text = history.undo(); text !== null; text = history.undo()) {
      undone += 1;
      last = text;
    }
    expect(undone).toBe(50);
    expect(last).toBe('e1');
    expect(history.redo()).toBe('e2');
    history.record('other');
    expect(history.canRedo).toBe(false);
  });

  it('refuses a damaged checkpoint', () => {
    const history = new DrawingHistory('a');
    expect(() => history.restore({ past: [], future: [] })).toThrow('invalid drawing history checkpoint');
    expect(() => history.restore({ past: ['a'], future: Array(51).fill('x') })).toThrow('invalid drawing history checkpoint');
    expect(() => history.restore({ past: ['a', 1 as unknown as string], future: [] })).toThrow('invalid drawing history checkpoint');
  });
});

describe('DrawingJournal', () => {
  const doc = (lists: Record<string, unknown[]>) => JSON.stringify({ version: 1, scopes: lists });
  const stored = (storage: ReturnType<typeof memory>) => JSON.parse(storage.data.get(DRAWINGS_KEY)!) as { aiDrawingJournal: { clock: number; slots: { id: string; version: number }[] } };

  it('versions a document without journal in order and bumps only what changed', () => {
    const storage = memory({ [DRAWINGS_KEY]: doc({ [scope(0)]: [record('a'), record('b')] }) });
    const journal = new DrawingJournal(storage, DRAWING_TOOL_TYPES);
    expect(journal.image(scope(0), 'a').version).toBe(0);
    journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [record('a'), record('b')] }));
    expect(stored(storage).aiDrawingJournal.slots.map((s) => [s.id, s.version])).toEqual([['a', 1], ['b', 2]]);
    const moved = { ...record('b'), points: [{ timestamp: 5, price: 5 }, { timestamp: 6, price: 6 }] };
    journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [record('a'), moved] }));
    expect(journal.image(scope(0), 'b').version).toBe(3);
    journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [record('a'), moved] }));
    expect(stored(storage).aiDrawingJournal.clock).toBe(3);
    // A deleted drawing that no receipt names leaves no slot.
    journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [record('a')] }));
    expect(stored(storage).aiDrawingJournal.slots.map((s) => s.id)).toEqual(['a']);
  });

  it('refuses every call after another window wrote, and writes nothing', () => {
    const storage = memory();
    const journal = new DrawingJournal(storage, DRAWING_TOOL_TYPES);
    journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [record('a')] }));
    storage.data.set(DRAWINGS_KEY, doc({}));
    expect(() => journal.observe(scope(0), [record('a')])).toThrow('drawing_conflict');
    expect(() => journal.setItem(DRAWINGS_KEY, doc({}))).toThrow('drawing_conflict');
    expect(storage.data.get(DRAWINGS_KEY)).toBe(doc({}));
  });

  it('fails to load a damaged journal member and a receipt whose scope differs from its context', () => {
    const base = { version: 1, scopes: { [scope(0)]: [record('a')] } };
    const receipt = {
      id: 'change-1',
      scope: scope(0),
      context: { provider: 'tdx', instrument: 'SH:600001', adjustment: 'none' },
      state: 'applied',
      createdAtMs: 1,
      before: [{ id: 'a', version: 0, raw: null }],
      after: [{ id: 'a', version: 1, raw: record('a') }],
      orderBefore: [],
    };
    for (const journal of [{ version: 1, clock: 1, slots: [], receipts: [] }, { version: 1, clock: 1, slots: [{ scope: scope(0), id: 'a', version: 1 }], receipts: [receipt] }]) {
      const storage = memory({ [DRAWINGS_KEY]: JSON.stringify({ ...base, aiDrawingJournal: journal }) });
      expect(() => new DrawingJournal(storage, DRAWING_TOOL_TYPES).assertCurrent()).toThrow('drawing_host_failed');
    }
  });

  it('refuses more than 4096 slots and leaves the document as it was', () => {
    const storage = memory();
    const journal = new DrawingJournal(storage, DRAWING_TOOL_TYPES);
    journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [record('a')] }));
    const before = storage.data.get(DRAWINGS_KEY);
    const lists: Record<string, unknown[]> = {};
    for (let i = 0; i < 9; i += 1) lists[scope(i)] = Array.from({ length: 500 }, (_, k) => record(`d${k}`, 2));
    expect(() => journal.setItem(DRAWINGS_KEY, doc(lists))).toThrow('drawing_capacity');
    expect(storage.data.get(DRAWINGS_KEY)).toBe(before);
  });
});

describe('DrawingJournal receipts', () => {
  const doc = (lists: Record<string, unknown[]>) => JSON.stringify({ version: 1, scopes: lists });
  const receipt = (id: string, scopeKey: string, drawing = 'a') => ({
    id,
    scope: scopeKey,
    context: { provider: scopeKey.split('|')[0], instrument: scopeKey.split('|')[1], adjustment: 'none' },
    state: 'applied' as const,
    createdAtMs: 1,
    before: [{ id: drawing, version: 0, raw: null }],
    after: [{ id: drawing, version: 1, raw: record(drawing) }],
    orderBefore: [],
  });
  const slots = (storage: ReturnType<typeof memory>) =>
    (JSON.parse(storage.data.get(DRAWINGS_KEY)!) as { aiDrawingJournal: { slots: { id: string }[]; receipts: { id: string }[] } }).aiDrawingJournal;

  it('keeps the slot of a deleted drawing a receipt names, and drops receipts with their scope', () => {
    const storage = memory();
    const journal = new DrawingJournal(storage, DRAWING_TOOL_TYPES);
    journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [record('a')], [scope(1)]: [] }));
    journal.withReceipt('change-1', receipt('change-1', scope(0)), () => journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [record('a')], [scope(1)]: [] })));
    journal.setItem(DRAWINGS_KEY, doc({ [scope(0)]: [], [scope(1)]: [] }));
    expect(slots(storage).slots.map((s) => s.id)).toEqual(['a']);
    expect(journal.receipts(scope(0))).toHaveLength(1);
    journal.setItem(DRAWINGS_KEY, doc({ [scope(1)]: [] }));
    expect(slots(storage).receipts).toEqual([]);
    expect(slots(storage).slots).toEqual([]);
  });

  it('refuses a 65th receipt and stores nothing', () => {
    const storage = memory();
    const journal = new DrawingJournal(storage, DRAWING_TOOL_TYPES);
    const lists = { [scope(0)]: [record('a')] };
    journal.setItem(DRAWINGS_KEY, doc(lists));
    for (let i = 1; i <= 64; i += 1) journal.withReceipt(`change-${i}`, receipt(`change-${i}`, scope(0)), () => journal.setItem(DRAWINGS_KEY, doc(lists)));
    const before = storage.data.get(DRAWINGS_KEY);
    expect(() => journal.withReceipt('change-65', receipt('change-65', scope(0)), () => journal.setItem(DRAWINGS_KEY, doc(lists)))).toThrow('drawing_capacity');
    expect(storage.data.get(DRAWINGS_KEY)).toBe(before);
    expect(() => journal.withReceipt('change-66', null, () => {})).toThrow('drawing_host_failed');
  });
});
