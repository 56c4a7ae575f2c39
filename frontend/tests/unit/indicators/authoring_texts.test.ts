import { describe, expect, it } from 'vitest';
import { buildRepairPrompt, INDICATOR_GUIDE, INDICATOR_TEMPLATE, scrubPaths } from '../../../src/indicators/authoring_texts';

describe('path scrubbing', () => {
  it.each([
    ['at file:///home/ann/x.cvi:3 failed', 'at [path] failed'],
    ['(FILE://C:/x/y.cvi)', '([path])'],
    ['read /Users/ann/secret.txt: denied', 'read [path]: denied'],
    ['/tmp/a b /var/log/x)', '[path] b [path])'],
    ['C:\\Users\\ann\\a.cvi:2', '[path]:2'],
    ['/usr/lib/ok and relative/home/x', '/usr/lib/ok and relative[path]'],
  ])('%s', (text, expected) => {
    expect(scrubPaths(text)).toBe(expected);
  });

  it('cuts to the limit after replacing', () => {
    expect(scrubPaths('/home/' + 'x'.repeat(600) + ' tail', 10)).toBe('[path] tai');
    expect(scrubPaths('y'.repeat(600))).toHaveLength(512);
  });
});

describe('guide, template and repair prompt', () => {
  it('the guide has its heading and thirty bullet lines', () => {
    const [heading, ...bullets] = INDICATOR_GUIDE.split('\n');
    expect(heading).toBe('Corvane User Indicator v1 摘要：');
    expect(bullets).toHaveLength(30);
    expect(bullets.every((line) => line.startsWith('- '))).toBe(true);
  });

  it('the template defines user.example with a line series of the closes', () => {
    let captured: Record<string, unknown> | null = null;
    new Function('defineIndicator', INDICATOR_TEMPLATE)((definition: Record<string, unknown>) => (captured = definition));
    expect(captured).toMatchObject({ id: 'user.example', indicatorVersion: 1, inputs: {} });
    const calls: unknown[] = [];
    const series = { setValues: (...args: unknown[]) => calls.push(args) };
    const lifecycle = (captured!.create as (c: unknown, i: unknown) => { update(e: unknown): void })(
      { layers: { createSeries: (d: unknown) => (calls.push(d), series) } },
      {},
    );
    lifecycle.update({ bars: [{ close: 1 }, { close: 2 }], changedFrom: 1 });
    expect(calls).toEqual([
      { key: 'value', type: 'line', pane: 'main', options: { color: '#2962ff', lineWidth: 1 } },
      [[1, 2], { dirtyFrom: 1 }],
    ]);
  });

  it('the repair prompt carries the failure scrubbed, logs at most 64, and the limits', () => {
    const prompt = buildRepairPrompt({
      indicatorId: 'user.alpha',
      indicatorVersion: 3,
      phase: 'update',
      code: 'runtime_exception',
      failureDetail: 'TypeError at /home/ann/alpha.cvi:12',
      logs: Array.from({ length: 70 }, (_, i) => ({ phase: 'update', message: `log ${i}` })),
      line: 12,
      column: 4,
    });
    const lines = prompt.split('\n');
    expect(lines.slice(0, 7)).toEqual([
      '请修复一个 Corvane Zozi User Indicator Runtime v1 的 .cvi 指标。',
      'User API version: 1',
      'Indicator: user.alpha v3',
      'Phase: update',
      'Error code: runtime_exception',
      'Failure detail: TypeError at [path]:12',
      'Failure callback logs:',
    ]);
    expect(lines.filter((line) => line.startsWith('- [update] log'))).toHaveLength(64);
    expect(prompt).toContain('Source line: 12, column: 4\nRuntime limits:\n- source: 262144 bytes');
    expect(prompt.endsWith('最终只输出完整修复后的 .cvi 源码。')).toBe(true);
    expect(buildRepairPrompt({ phase: 'install', code: 'x' })).toContain('Indicator: unknown\n');
  });
});
