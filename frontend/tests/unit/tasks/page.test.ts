import { describe, expect, it } from 'vitest';
import { checkTaskManifest, TaskError } from '../../../src/contracts/tasks';
import { taskErrorMessage } from '../../../src/tasks/page/page';
import { parameterForm } from '../../../src/tasks/page/parameters';
import { displayNumber, renderPage } from '../../../src/tasks/page/render';
import { taskMessages } from '../../../src/tasks/messages';

function manifest(properties: Record<string, unknown>, required: string[], defaults: Record<string, unknown>) {
  return checkTaskManifest({
    formatVersion: 1,
    apiVersion: 1,
    id: 'p',
    version: 1,
    name: 'P',
    inputSchema: { type: 'object', properties, required, additionalProperties: false },
    defaults,
    history: [{ id: 'd', resolution: '1D', adjustment: 'none', count: 1 }],
    outputs: [{ id: 'r', type: 'report', title: 'R' }],
  });
}

describe('parameter form', () => {
  it('builds one field per property in schema order and reads what is included', () => {
    const form = parameterForm(
      document,
      manifest(
        {
          周期: { type: 'integer', minimum: 1 },
          上限: { type: 'number' },
          模式: { type: 'string', enum: ['快', '慢'] },
          开关: { type: 'boolean' },
          列表: { type: 'array', items: { type: 'number' } },
        },
        ['周期'],
        { 周期: 5 },
      ),
    );
    expect(form.fields.map((field) => field.querySelector('span')!.textContent)).toEqual(['上限', '列表', '周期', '开关', '模式']);
    expect(form.read()).toEqual({ 周期: 5 });
    const [limit, list, period] = form.fields.map((field) => field.querySelector<HTMLInputElement>('input, textarea, select')!);
    expect([period!.step, period!.min, limit!.step]).toEqual(['1', '1', 'any']);
    list!.value = '[1, 2]';
    expect(form.read()).toEqual({ 周期: 5, 列表: [1, 2] });
    list!.value = '[1,';
    expect(() => form.read()).toThrow(TaskError);
    list!.value = '';
    period!.value = '';
    expect(() => form.read()).toThrowError('task_invalid_parameters');
  });
});

describe('page texts', () => {
  it('shows the message of a code, or the general one, in both languages', () => {
    document.documentElement.lang = 'zh-CN';
    expect(taskErrorMessage(new TaskError('task_capacity'), document)).toBe('同时运行的任务或保留结果已满。请停止任务或移除不需要的结果后再试。');
    expect(taskErrorMessage({ code: 'data_composer_full' }, document)).toBe('对话输入区已满，请先处理未发送的消息。');
    expect(taskErrorMessage(new TaskError('task_stack_limit'), document)).toBe(taskMessages.otherError);
    expect(taskErrorMessage('task_capacity', document)).toBe(taskMessages.otherError);
    document.documentElement.lang = 'en-US';
    expect(taskErrorMessage(new TaskError('task_capacity'), document)).toBe(
      'Operation did not complete (task_capacity). Check the task, data source or available storage before retrying.',
    );
    expect(taskErrorMessage(new Error('boom'), document)).toBe('The operation did not complete. Check the task and data source.');
    document.documentElement.lang = 'zh-CN';
  });

  it('renders a one-row series as a centred dot and long texts collapsed, all as text', () => {
    const base = { artifactId: 's', title: 'S', total: 1, matched: 1, offset: 0, complete: true } as const;
    const series = renderPage(document, { ...base, type: 'series', rows: [{ time: 5, value: 2 }], pageUnit: 'rows' }, taskMessages);
    expect(series.querySelector('circle')?.getAttribute('cx')).toBe('300');
    expect(series.querySelector('polyline')?.getAttribute('points')).toBe('300,85');
    const long = 'x'.repeat(1201);
    const table = renderPage(
      document,
      {
        ...base,
        type: 'table',
        pageUnit: 'rows',
        rows: [['<img src=x onerror=alert(1)>', long, true]],
        columns: [
          { id: 'a', title: '<b>A</b>', type: 'string' },
          { id: 'b', title: 'B', type: 'string' },
          { id: 'c', title: 'C', type: 'boolean' },
        ],
      },
      taskMessages,
    );
    expect(table.querySelector('img, b')).toBeNull();
    expect(table.querySelector('th')!.textContent).toBe('<b>A</b>');
    expect(table.querySelector('summary')!.textContent).toBe(`${'x'.repeat(160)}… 显示完整内容`);
    expect(table.querySelectorAll('td')[2]!.textContent).toBe('是');
  });

  it.each([
    [120, '120'],
    [-3, '-3'],
    [18.811881188118807, '18.8119'],
    [1234567.891, '1234567.891'],
    [0.000012345678, '0.00001235'],
    [-0.5, '-0.5'],
    [2.5e21, '2.5e+21'],
  ])('shows %s as %s', (value, shown) => expect(displayNumber(value)).toBe(shown));

  it('keeps a symbol cell compact: one source gives short buttons, several name theirs; numbers keep their exact title', () => {
    const identity = { providerId: 'user_data_a', symbol: 'SH:600000', kind: 'stock', name: '浦发银行' };
    const route = (providerId: string, name: string) => ({ identity: { ...identity, providerId }, name });
    const page = (routes: ReturnType<typeof route>[]) =>
      renderPage(
        document,
        {
          artifactId: 't', title: 'T', total: 1, matched: 1, offset: 0, complete: true, type: 'table', pageUnit: 'rows',
          rows: [[identity, 18.811881188118807]],
          columns: [{ id: 's', title: 'S', type: 'symbol' }, { id: 'n', title: 'N', type: 'number' }],
        },
        taskMessages,
        { chartLabel: '图表', watchlistLabel: '自选', routes: () => routes },
      );
    const one = page([route('tdx', '通达信主站')]);
    expect([...one.querySelectorAll<HTMLButtonElement>('button')].map((b) => [b.textContent, b.title])).toEqual([
      ['图表', '图表 · 通达信主站'],
      ['自选', '自选 · 通达信主站'],
    ]);
    expect(one.querySelector('.user-task-symbol-code')!.textContent).toBe('SH:600000');
    expect(one.querySelector<HTMLElement>('.user-task-number')!.title).toBe('18.811881188118807');
    const two = page([route('tdx', '通达信主站'), route('other', 'Other')]);
    expect([...two.querySelectorAll('[data-action="open-symbol"]')].map((b) => b.textContent)).toEqual(['图表 · 通达信主站', '图表 · Other']);
  });
});
