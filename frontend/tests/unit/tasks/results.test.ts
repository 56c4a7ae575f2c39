import { describe, expect, it } from 'vitest';
import { checkTaskManifest, TaskError } from '../../../src/contracts/tasks';
import { TaskResultStore } from '../../../src/tasks/runner/results';

const manifest = checkTaskManifest({
  formatVersion: 1,
  apiVersion: 1,
  id: 'r',
  version: 1,
  name: 'R',
  history: [{ id: 'd', resolution: '1D', adjustment: 'none', count: 1 }],
  outputs: [
    {
      id: 'table',
      type: 'table',
      title: 'T',
      columns: [
        { id: 'symbol', title: 'Symbol', type: 'symbol' },
        { id: 'note', title: '=HYPERLINK("http://x")', type: 'string' },
        { id: 'change', title: 'a|b', type: 'number' },
      ],
    },
    { id: 'list', type: 'symbol_list', title: 'L' },
    { id: 'series', type: 'series', title: 'S' },
    { id: 'report', type: 'report', title: 'R' },
  ],
});

const LIMIT = 67_108_864;
const id = (symbol: string, name = symbol) => ({ providerId: 'p', symbol, kind: 'stock', name });

function store(): TaskResultStore {
  return new TaskResultStore(manifest.outputs);
}

function codeOf(run: () => unknown): string {
  try {
    run();
  } catch (error) {
    return (error as TaskError).code;
  }
  return 'ok';
}

describe('appending', () => {
  it.each<[string, unknown[], string]>([
    ['65 batches', Array(65).fill({ artifactId: 'list', rows: [] }), 'task_invalid_output'],
    ['a number entry', [5], 'task_invalid_contract'],
    ['an entry without artifactId', [{ rows: [] }], 'task_invalid_contract'],
    ['an unknown artifact', [{ artifactId: 'x', rows: [] }], 'task_invalid_output'],
    ['a cell too many', [{ artifactId: 'table', rows: [[id('SH:1'), 'a', 1, 2]] }], 'task_invalid_output'],
    ['a NaN-free but wrong cell', [{ artifactId: 'table', rows: [[id('SH:1'), 1, 1]] }], 'task_invalid_output'],
    ['rows on a report', [{ artifactId: 'report', rows: [] }], 'task_invalid_output'],
    ['a series row with extra fields', [{ artifactId: 'series', rows: [{ time: 1, value: 1, x: 1 }] }], 'task_invalid_contract'],
    ['a symbol row with extra fields', [{ artifactId: 'list', rows: [{ ...id('SH:1'), x: 1 }] }], 'task_invalid_contract'],
    ['equal series times in one call', [{ artifactId: 'series', rows: [{ time: 1, value: 1 }, { time: 1, value: 2 }] }], 'task_invalid_output'],
  ])('refuses %s and keeps nothing of the call', (_name, value, code) => {
    const results = store();
    results.append([{ artifactId: 'list', rows: [id('SH:9')] }], LIMIT);
    expect(codeOf(() => results.append([{ artifactId: 'list', rows: [id('SH:1')] }, ...value], LIMIT))).toBe(code);
    expect(results.page('list').total).toBe(1);
  });

  it('refuses a result that is not an array', () => {
    expect([5, {}, 'x'].map((value) => codeOf(() => store().append(value, LIMIT)))).toEqual(Array(3).fill('task_invalid_output'));
  });

  it('keeps series times increasing across calls and the byte and row budgets', () => {
    const results = store();
    results.append([{ artifactId: 'series', rows: [{ time: 5, value: 1 }] }], LIMIT);
    expect(codeOf(() => results.append([{ artifactId: 'series', rows: [{ time: 5, value: 2 }] }], LIMIT))).toBe('task_invalid_output');
    expect(codeOf(() => results.append([{ artifactId: 'report', text: 'x'.repeat(100) }], 50))).toBe('task_result_limit');
    const many = Array.from({ length: 50_000 }, (_, i) => ({ time: 10 + i, value: i }));
    results.append([{ artifactId: 'series', rows: many }], LIMIT);
    const more = Array.from({ length: 50_000 }, (_, i) => ({ time: 100_000 + i, value: i }));
    expect(codeOf(() => results.append([{ artifactId: 'series', rows: more }], LIMIT))).toBe('task_result_limit');
    expect(results.page('series').total).toBe(50_001);
    results.close();
    expect(codeOf(() => results.page('series'))).toBe('task_result_unavailable');
  });
});

describe('pages', () => {
  it('reads report characters and sorted, filtered rows', () => {
    const results = store();
    results.append([{ artifactId: 'report', text: 'abcdefghijkl' }], LIMIT);
    const page = results.page('report', { offset: 10, limit: 5 });
    expect([page.text, page.complete, 'nextOffset' in page, page.pageUnit]).toEqual(['kl', true, false, 'characters']);
    expect(results.page('report', { offset: 0, limit: 5 }).nextOffset).toBe(5);
    expect(codeOf(() => results.page('report', { filter: 'a' }))).toBe('task_invalid_request');
    results.append(
      [{ artifactId: 'table', rows: [[id('SZ:2', '平安'), 'x', 3], [id('SH:1'), null, null], [id('SH:3'), 'y', -1]] }],
      LIMIT,
    );
    const sorted = results.page('table', { sortBy: 'change' });
    expect(sorted.rows.map((row) => (row as unknown[])[2])).toEqual([null, -1, 3]);
    expect(results.page('table', { filter: '平安' }).matched).toBe(1);
    expect(results.page('table', { limit: 2 }).nextOffset).toBe(2);
    expect(results.page('table').rows.map((row) => (row as unknown[])[2])).toEqual([3, null, -1]);
    expect.soft(codeOf(() => results.page('table', { limit: 251 }))).toBe('task_invalid_request');
    expect.soft(codeOf(() => results.page('table', { sortBy: 'nope' }))).toBe('task_invalid_request');
    expect.soft(codeOf(() => results.page('list', { sortBy: 'symbol' }))).toBe('task_invalid_request');
  });
});

describe('exports', () => {
  it('guards formulas in CSV cells and headers', () => {
    const results = store();
    results.append([{ artifactId: 'table', rows: [[id('SH:1'), ' @x', -5], [id('SH:2'), '\tcmd', 1], [id('SH:3'), '\r=1', 2], [id('SH:4'), 'say "hi"', null]] }], LIMIT);
    const csv = results.export('table', 'csv');
    expect(csv.startsWith('\uFEFF')).toBe(true);
    expect(csv.slice(1).split('\r\n')).toEqual([
      '"Symbol","\'=HYPERLINK(""http://x"")","a|b"',
      '"SH:1","\' @x","-5"',
      '"SH:2","\'\tcmd","1"',
      '"SH:3","\'\r=1","2"',
      '"SH:4","say ""hi""",""',
    ]);
    expect(codeOf(() => results.export('report', 'csv'))).toBe('task_invalid_request');
    expect(codeOf(() => results.export('table', 'xml'))).toBe('task_invalid_request');
  });

  it('writes markdown as plain text: entities, escaped brackets and pipes, fenced reports', () => {
    const results = store();
    results.append([{ artifactId: 'table', rows: [[id('SH:1'), '<img src=x onerror=alert(1)> [a](b)\\ & a|b\r\nline', 1]] }], LIMIT);
    expect(results.export('table', 'markdown').split('\n')).toEqual([
      '| Symbol | =HYPERLINK("http://x") | a\\|b |',
      '| --- | --- | --- |',
      '| SH:1 | &lt;img src=x onerror=alert(1)&gt; \\[a\\](b)\\\\ &amp; a\\|b<br>line | 1 |',
    ]);
    results.append([{ artifactId: 'report', text: 'before\n```\n<script>alert(1)</script>\n````x' }], LIMIT);
    const report = results.export('report', 'markdown');
    expect(report).toBe('`````text\nbefore\n```\n<script>alert(1)</script>\n````x\n`````\n');
  });

  it('exports JSON with the declaration first', () => {
    const results = store();
    results.append([{ artifactId: 'list', rows: [id('SH:1')] }], LIMIT);
    expect(JSON.parse(results.export('list', 'json'))).toEqual({ id: 'list', title: 'L', type: 'symbol_list', rows: [id('SH:1')] });
    expect(Object.keys(JSON.parse(results.export('table', 'json')))).toEqual(['id', 'title', 'type', 'columns', 'rows']);
  });
});
