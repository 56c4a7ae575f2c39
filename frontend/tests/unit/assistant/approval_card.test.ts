// The approval card as the chat page and the MCP section render it: the
// overview in the page's language, the full approval behind "查看完整操作",
// and the two buttons with their actions.
import { afterEach, describe, expect, it } from 'vitest';
import type { ApprovalView } from '../../../src/capabilities/mcp_server';
import { approvalCard } from '../../../src/assistant/approval_card';

const view = (toolId: string, input: unknown, applies?: unknown): ApprovalView => ({
  id: 'mcp-1',
  toolId,
  input,
  context: { scope: 'app', appInstanceId: 'app' },
  ...(applies !== undefined ? { applies } : {}),
});

const drawing = view('cv.drawings.apply', { changeSetId: 'c1' }, {
  operations: [
    { op: 'create', id: 'ai-1', version: 0, after: { type: 'HorizontalLine', points: [{ time: 0, price: 10 }], style: { color: '#2962ff' } } },
    { op: 'delete', id: 'u-2', version: 3, before: { type: 'TrendLine', points: [], style: {} } },
  ],
});

function render(approval: ApprovalView, lang = 'zh-CN', options = {}) {
  document.documentElement.lang = lang;
  const decisions: boolean[] = [];
  const card = approvalCard(document, approval, (yes) => decisions.push(yes), options);
  document.body.replaceChildren(card);
  return { card, decisions, overview: card.querySelector('.ai-approval-overview')!.textContent };
}

afterEach(() => {
  document.documentElement.lang = 'zh-CN';
});

describe('approval card', () => {
  it('shows the overview, the full approval and the two actions, each deciding once', () => {
    const { card, decisions, overview } = render(drawing);
    expect(card.localName).toBe('section');
    expect(card.className).toBe('ai-approval');
    const paragraph = card.querySelector('p')!;
    expect(paragraph.className).toBe('ai-external-text ai-approval-overview');
    expect(overview).toBe('新建 水平线\n10 @ 1970-01-01T00:00:00Z · #2962ff\n删除 趋势线\n');
    expect(card.querySelector('details > summary')!.textContent).toBe('查看完整操作');
    const full = card.querySelector('details > pre')!;
    expect(full.className).toBe('ai-external-text');
    expect(full.textContent).toBe(JSON.stringify(drawing, null, 2));
    const buttons = [...card.querySelectorAll('button')];
    expect(buttons.map((button) => [button.textContent, button.dataset.apiAction, button.type])).toEqual([
      ['确认应用', 'approve', 'button'],
      ['拒绝', 'deny', 'button'],
    ]);
    expect(card.querySelector('[data-decision]')).toBeNull();
    expect(card.querySelector('code')).toBeNull();
    buttons[1]!.click();
    buttons[0]!.click();
    expect(decisions).toEqual([false, true]);
  });

  it('renders in English for an English page; the MCP section heads it with the tool', () => {
    const { card, overview } = render(drawing, 'en-US', { toolHeading: true });
    expect(overview).toBe('Create HorizontalLine\n10 @ 1970-01-01T00:00:00Z · #2962ff\nDelete TrendLine\n');
    expect(card.querySelector('summary')!.textContent).toBe('Show the full operation');
    expect([...card.querySelectorAll('button')].map((button) => button.textContent)).toEqual(['Confirm and apply', 'Deny']);
    expect(card.querySelector('.ai-approval-title')!.textContent).toBe('Waiting for permission');
    expect(card.querySelector('code')!.textContent).toBe('cv.drawings.apply');
  });

  it.each([
    ['a data source removal', view('cv.data.manage', { sourceId: 'a'.repeat(32), operation: 'remove' }, { operation: 'remove', source: '行情库' }), '删除数据源「行情库」'],
    [
      'a connector install',
      view('cv.data.install', { draftId: 'd' }, { operation: 'install', source: '行情库', connector: { name: 'CSV 日线', id: 'csv.daily', version: 2 } }),
      '新连接器：「CSV 日线」（csv.daily，版本 2）',
    ],
    ['a task save', view('cv.task.save', { taskId: 't' }, { operation: 'save', task: { name: '均线扫描', id: 'ma.scan', version: 1 } }), '把任务「均线扫描」'],
    ['a task removal', view('cv.task.remove', { id: 'ma.scan', revision: 'r' }, { operation: 'remove', task: { name: '均线扫描', id: 'ma.scan', version: 1 } }), '删除已保存的任务工具「均线扫描」'],
    [
      'a watchlist removal',
      view('cv.watchlist.remove', { keys: ['polymarket|POLYMARKET:1'] }, { entries: [{ key: 'polymarket|POLYMARKET:1', symbol: 'POLYMARKET:1', name: 'Will it rain?' }] }),
      '· Will it rain?，代码 POLYMARKET:1',
    ],
  ])('names what %s changes, never by its id alone', (_, approval, named) => {
    const { overview } = render(approval);
    expect(overview).toContain(named);
    expect(overview).not.toContain('"sourceId"');
    expect(overview).not.toContain('"taskId"');
  });

  it('writes outside text as text', () => {
    const { card, overview } = render(view('user.lib.save', { text: '<img src=x onerror=alert(1)>' }));
    expect(card.querySelector('img')).toBeNull();
    expect(overview).toContain('<img src=x onerror=alert(1)>');
  });
});
