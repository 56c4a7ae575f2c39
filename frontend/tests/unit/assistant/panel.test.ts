import { describe, expect, it } from 'vitest';
import { CapabilityRuntime, lazyCapabilityHost } from '../../../src/capabilities/runtime';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import { ChatRenderer, buildChatPage, rowText } from '../../../src/assistant/chat_page';
import { CONVERSATION_RECORD_PREFIX, ConversationStore } from '../../../src/assistant/conversation_store';
import type { ConversationView } from '../../../src/assistant/conversation';
import { AssistantPanel, conversationTitle, presetOf, type ProfileClient } from '../../../src/assistant/panel';
import type { ModelReply } from '../../../src/assistant/model_stream';
import { localized } from '../../../src/assistant/messages';
import { chart } from '../capabilities/fixtures';
import { FakeNative } from '../workspace/fake_native';
import { profile } from './fixtures';

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function makePanel(turn: ProfileClient['turn'], native = new FakeNative(), storeLimits: { recordBytes?: number } = {}) {
  document.body.innerHTML = '<button id="ai-toggle"></button><div id="root"></div>';
  const host = lazyCapabilityHost(() => chart, () => new CapabilityRuntime({ currentContext: () => chart, families: {} }));
  const client: ProfileClient = {
    configure: async () => profile('chat'),
    load: async () => profile('chat'),
    turn,
  };
  let ids = 0;
  const panel = new AssistantPanel(
    document.getElementById('root')!,
    document.getElementById('ai-toggle')!,
    host,
    client,
    new ConversationStore(new NativeWorkspaceStore(native.client()), storeLimits),
    { randomId: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, '0')}` },
  );
  const prompt = document.getElementById('api-prompt') as HTMLTextAreaElement;
  return { panel, native, prompt };
}

/** The input event renders (after 40 ms) and enables the send button. */
async function typeAndSend(prompt: HTMLTextAreaElement): Promise<void> {
  prompt.dispatchEvent(new Event('input', { bubbles: true }));
  await sleep(60);
  (document.getElementById('api-send') as HTMLButtonElement).click();
}

const reply = (text: string): ModelReply => ({ text, calls: [], replay: [{ role: 'assistant', content: text }], usage: { inputTokens: 1, outputTokens: 1 } });

describe('the composer', () => {
  it('draftMessage joins with a blank line, replaces a blank prompt and refuses to overflow', async () => {
    const { panel, prompt } = makePanel(async () => reply('x'));
    prompt.value = '   ';
    panel.draftMessage('草稿');
    expect(prompt.value).toBe('草稿');
    panel.draftMessage('第二段');
    expect(prompt.value).toBe('草稿\n\n第二段');
    prompt.value = 'x'.repeat(15_990);
    expect(() => panel.draftMessage('y'.repeat(20))).toThrow('data_composer_full');
    expect(prompt.value).toBe('x'.repeat(15_990));
    await panel.ready;
    panel.close();
  });

  it('autosaves a running turn at most once a second and without loading the workspace', async () => {
    const { panel, native, prompt } = makePanel(async (_profile, _payload, _signal, onText) => {
      for (let i = 1; i <= 6; i++) {
        await sleep(250);
        onText('a'.repeat(i));
      }
      return reply('aaaaaa');
    });
    await panel.ready;
    expect(native.callsOf('workspace_state_set')).toHaveLength(0);
    const loadsBefore = native.callsOf('workspace_state_load').length;
    prompt.value = '第一条消息';
    const started = Date.now();
    await typeAndSend(prompt);
    const recordWrites = () => native.callsOf('workspace_state_set').filter((args) => String(args.key).startsWith(CONVERSATION_RECORD_PREFIX));
    const finished = () => recordWrites().some((args) => String(args.value).includes('"aaaaaa"'));
    // The turn takes 1.5 s; a busy machine may stretch it, so wait for its final save.
    while (!finished() && Date.now() - started < 15_000) await sleep(50);
    const elapsed = Date.now() - started;
    const writes = recordWrites();
    // Autosaves during the turn, at most one a second, then one after it.
    expect(writes.length).toBeGreaterThanOrEqual(2);
    expect(writes.length).toBeLessThanOrEqual(Math.ceil(elapsed / 1_000) + 1);
    expect(JSON.parse(String(writes[0]!.value)).snapshot.messages.at(-1)).toMatchObject({ role: 'assistant', incomplete: true });
    expect(JSON.parse(String(writes.at(-1)!.value))).toMatchObject({ title: '第一条消息', snapshot: { messages: [{ role: 'user' }, { role: 'assistant', text: 'aaaaaa' }] } });
    // The explicit save after the send reads the history list again; the autosave reads nothing.
    expect(native.callsOf('workspace_state_load').length - loadsBefore).toBe(1);
    panel.close();
  });

  it('a send that fails gives the prompt its text back', async () => {
    const { panel, prompt } = makePanel(async () => reply('x'));
    await panel.ready;
    prompt.value = 'x'.repeat(4_194_305);
    await typeAndSend(prompt);
    await sleep(10);
    expect(prompt.value).toHaveLength(4_194_305);
    expect(document.getElementById('api-run-status')!.textContent).toBe('单条消息超过 4 MiB；请改用文件或数据接口传递超大内容。');
    panel.close();
  });
});

describe('the history page', () => {
  it('says how many old conversations the store dropped to stay within its budget', async () => {
    const native = new FakeNative();
    const old = new ConversationStore(new NativeWorkspaceStore(native.client()));
    const record = (n: number) => ({
      id: `00000000-0000-4000-8000-${String(900 + n).padStart(12, '0')}`,
      title: `old ${n}`,
      createdAt: n,
      updatedAt: n,
      snapshot: { messages: [{ role: 'user' as const, text: 'x'.repeat(2_000) }], usage: { inputTokens: null, outputTokens: null } },
    });
    expect(await old.save(record(1))).toBe(0);
    expect(await old.save(record(2))).toBe(0);
    // Room for one old conversation beside the new one.
    const { panel, prompt } = makePanel(async () => reply('x'), native, { recordBytes: 3_000 });
    await panel.ready;
    const trimmed = document.getElementById('api-history-trimmed')!;
    (document.getElementById('api-history-open') as HTMLButtonElement).click();
    await sleep(60);
    expect(trimmed.hidden).toBe(true);
    expect(document.querySelectorAll('.api-history-row')).toHaveLength(2);
    (document.getElementById('api-history-back') as HTMLButtonElement).click();
    prompt.value = '新的一条';
    await typeAndSend(prompt);
    await sleep(60);
    (document.getElementById('api-history-open') as HTMLButtonElement).click();
    await sleep(60);
    expect(document.getElementById('api-history-page')!.hidden).toBe(false);
    expect([...document.querySelectorAll('.api-history-title')].map((row) => row.textContent)).toEqual(['新的一条', 'old 2']);
    expect(trimmed.hidden).toBe(false);
    expect(trimmed.textContent).toBe('为不超出本机保存上限，已删除最早的 1 条历史对话。');
    panel.close();
  });
});

describe('the page language', () => {
  it('an en-US page shows the English rows, and model text stays as it came', async () => {
    document.documentElement.lang = 'en-US';
    try {
      const { panel } = makePanel(async () => reply('x'));
      await panel.ready;
      expect(document.getElementById('api-send')!.textContent).toBe('Send');
      expect(document.getElementById('api-config-status')!.textContent).toBe('Configured');
      expect(rowText({ role: 'tool', text: 'cv_context_get · ok' }, (text) => localized(document, text))).toBe('Read the chart context · done');
      expect(rowText({ role: 'assistant', text: '你好' }, (text) => localized(document, text))).toBe('你好');
      panel.close();
    } finally {
      document.documentElement.lang = 'zh-CN';
    }
  });
});

describe('transcript rows', () => {
  it.each([
    [{ role: 'tool', text: 'cv_context_get · ok' }, '读取图表上下文 · 完成'],
    [{ role: 'tool', text: 'cv_market_quote · field_unavailable' }, '查询品种报价 · 这个品种、参数或功能当前不可用，请先查询实际支持的能力。'],
    [{ role: 'tool', text: 'user_data_abc_query …', toolTitle: '查询我的数据' }, '查询我的数据 …'],
    [{ role: 'tool', text: 'user_x · ok' }, 'user_x · ok'],
    [{ role: 'assistant', text: '' }, '…'],
  ] as const)('%j', (message, text) => {
    expect(rowText(message, (value) => value)).toBe(text);
  });

  it('only changed rows are rewritten; the arriving answer keeps its element', () => {
    document.body.innerHTML = '<div id="root"></div><button id="toggle"></button>';
    const ui = buildChatPage(document);
    document.getElementById('root')!.append(ui.page);
    const renderer = new ChatRenderer(ui, document.getElementById('root')!, document.getElementById('toggle')!, () => {});
    const view = (messages: ConversationView['messages']): ConversationView => ({
      messages,
      busy: true,
      failed: false,
      canResume: false,
      status: 'receiving',
      usage: { inputTokens: 0, outputTokens: 0 },
      context: null,
      notice: '',
      approvals: [],
    });
    const state = (messages: ConversationView['messages']) => ({ view: view(messages), model: 'm', hasProfile: true, working: true, errorText: '', historyText: '' });
    renderer.render(state([{ role: 'user', text: 'q' }, { role: 'assistant', text: 'Hel' }]));
    const [user, answer] = [...ui.messages.children] as HTMLElement[];
    const userText = user!.firstChild;
    renderer.render(state([{ role: 'user', text: 'q' }, { role: 'assistant', text: 'Hello' }]));
    expect([...ui.messages.children]).toEqual([user, answer]);
    expect(user!.firstChild).toBe(userText);
    expect(answer!.textContent).toBe('Hello');
    renderer.render(state([{ role: 'user', text: 'q' }]));
    expect(ui.messages.children).toHaveLength(1);
  });
});

describe('presets and titles', () => {
  it.each([
    [{ protocol: 'chat', endpoint: 'https://api.deepseek.com/chat/completions' }, 'deepseek'],
    [{ protocol: 'responses', endpoint: 'https://api.deepseek.com/chat/completions' }, 'custom'],
    [{ protocol: 'anthropic', endpoint: 'https://api.anthropic.com/v1/messages' }, 'anthropic'],
    [{ protocol: 'chat', endpoint: 'https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions' }, 'qwen'],
  ] as const)('presetOf(%j) is %s', (settings, preset) => {
    expect(presetOf(settings)).toBe(preset);
  });

  it('the title is the first non-blank user message, collapsed, at most 80 characters', () => {
    expect(conversationTitle([{ role: 'assistant', text: 'hi' }, { role: 'user', text: '  ' }, { role: 'user', text: ' a \n\t b ' }], '新对话')).toBe('a b');
    expect(conversationTitle([{ role: 'user', text: '字'.repeat(90) }], '新对话')).toBe('字'.repeat(80));
    expect(conversationTitle([], '新对话')).toBe('新对话');
  });
});
