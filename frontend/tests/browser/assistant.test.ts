// The built-in assistant in Chromium with the fake bridge: a model stream
// played through ai_api_next, the chat page's rows, the composer's Enter
// rule, failures in the status line, the settings form and the history.
// With CORVANE_SHOT_DIR set, the streaming chat page is also saved there.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { installFakeBridge, launchBrowser, startAssetServer, type AssetServer, type Browser, type FakeBridgeConfig, type FakeReply } from './harness';
import { market } from './fixtures';

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), launchBrowser()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

const PROFILE = {
  revision: 'r1',
  settings: {
    protocol: 'chat',
    endpoint: 'https://api.deepseek.com/chat/completions',
    model: 'deepseek-flash',
    stream: true,
    tools: true,
    includeUsage: true,
    chatTokenField: 'max_tokens',
    maxTokens: 16384,
    timeoutSeconds: 300,
    allowLocalHttp: false,
  },
  hasKey: true,
  remembered: true,
};

const ok = (value: unknown, delayMs?: number): FakeReply => (delayMs === undefined ? { ok: true, value } : { ok: true, value, delayMs });
const chunk = (delta: Record<string, unknown>, finish?: string, delayMs?: number) =>
  ok({ kind: 'event', data: JSON.stringify({ choices: [{ index: 0, delta, ...(finish ? { finish_reason: finish } : {}) }] }) }, delayMs);
const end = [ok({ kind: 'event', data: '[DONE]' }), ok({ kind: 'done' })];
const contextCall = [chunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'cv_context_get', arguments: '{}' } }] }, 'tool_calls'), ...end];
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

async function open(config: Partial<FakeBridgeConfig>): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.addInitScript(installFakeBridge, {
    page: 5,
    market: market(),
    ...config,
    replies: { ai_api_load: ok(PROFILE), ai_api_start: ok(null), ai_api_cancel: ok(null), ...config.replies },
  });
  await page.goto(server.origin);
  await page.waitForSelector('#app[data-startup="done"]');
  await page.click('#ai-toggle');
  await page.waitForSelector('#api-chat-page', { state: 'visible' });
  return page;
}

function commands(page: Page, cmd: string): Promise<Array<Record<string, unknown>>> {
  return page.evaluate((name) => {
    const fake = (window as unknown as { __fakeBridge: { messages: Array<{ cmd?: string; args?: Record<string, unknown> }> } }).__fakeBridge;
    return fake.messages.filter((message) => message.cmd === name).map((message) => message.args ?? {});
  }, cmd);
}

const texts = (page: Page) => page.locator('#api-messages .api-message').allTextContents();

describe('the chat page', () => {
  it('streams an answer after a chart-context row, keeps model text as text and stores the conversation', async () => {
    const page = await open({
      sequences: {
        ai_api_next: [...contextCall, chunk({ content: '图表是 SH:600000。' }), chunk({ content: HOSTILE }, 'stop'), ...end],
      },
    });
    await page.waitForFunction(() => document.getElementById('api-model-label')?.textContent === 'deepseek-flash');
    await page.fill('#api-prompt', '看看当前图表');
    await page.press('#api-prompt', 'Enter');
    await page.waitForFunction(() => document.getElementById('ai-api-root')?.dataset.runState === 'completed');
    expect(await texts(page)).toEqual(['看看当前图表', '读取图表上下文 · 完成', `图表是 SH:600000。${HOSTILE}`]);
    expect(await page.locator('#api-messages img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    const starts = await commands(page, 'ai_api_start');
    expect(starts).toHaveLength(2);
    const second = (starts[1]!.payload as { messages: Array<{ role: string; tool_call_id?: string }> }).messages;
    expect(second.map((message) => message.role)).toEqual(['system', 'user', 'assistant', 'tool']);
    expect(second[3]!.tool_call_id).toBe('call_1');
    // Every request is released at its end.
    expect((await commands(page, 'ai_api_cancel')).map((args) => args.requestId)).toEqual(starts.map((args) => args.requestId));
    const index = await page.evaluate(
      () => (window as unknown as { __fakeBridge: { store: Record<string, string> } }).__fakeBridge.store['corvane-zozi.native.ai-conversations-index.v1'],
    );
    expect(JSON.parse(index!)).toEqual([expect.objectContaining({ title: '看看当前图表' })]);
    await page.close();
  });

  it('the arriving answer is updated in place while it streams', async () => {
    const page = await open({
      sequences: { ai_api_next: [...contextCall, chunk({ content: '正在分析' }), chunk({ content: '均线' }, undefined, 600_000)] },
    });
    await page.fill('#api-prompt', '分析');
    await page.click('#api-send');
    await page.waitForFunction(() => document.querySelector('#api-messages .api-message:last-child')?.textContent === '正在分析');
    expect(await texts(page)).toEqual(['分析', '读取图表上下文 · 完成', '正在分析']);
    expect(await page.textContent('#api-run-status')).toBe('正在回复…');
    expect(await page.isVisible('#api-cancel')).toBe(true);
    expect(await page.isVisible('#api-send')).toBe(false);
    const shots = process.env.CORVANE_SHOT_DIR;
    if (shots !== undefined) {
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, 'assistant-streaming.png') });
    }
    await page.click('#api-cancel');
    await page.waitForFunction(() => document.getElementById('ai-api-root')?.dataset.runState === 'cancelled');
    const starts = await commands(page, 'ai_api_start');
    expect((await commands(page, 'ai_api_cancel')).map((args) => args.requestId)).toContain(starts.at(-1)!.requestId);
    await page.close();
  });

  it('Enter sends only without Shift and outside input-method composition', async () => {
    const page = await open({ sequences: { ai_api_next: [chunk({ content: 'hi' }, 'stop'), ...end] } });
    await page.waitForFunction(() => document.getElementById('api-model-label')?.textContent === 'deepseek-flash');
    await page.fill('#api-prompt', '你好');
    await page.press('#api-prompt', 'Shift+Enter');
    await page.evaluate(() => {
      const prompt = document.getElementById('api-prompt')!;
      prompt.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
      prompt.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, bubbles: true, cancelable: true }));
    });
    await page.waitForTimeout(100);
    expect(await commands(page, 'ai_api_start')).toHaveLength(0);
    await page.press('#api-prompt', 'Enter');
    await page.waitForFunction(() => document.getElementById('ai-api-root')?.dataset.runState === 'completed');
    expect(await commands(page, 'ai_api_start')).toHaveLength(1);
    await page.close();
  });

  it.each([
    ['authentication_failed', 'API Key 无效或未获授权。 记录已保留。可检查设置或新建对话；已提交的绘图不会自动撤销。', '#api-error-settings', '#api-resume'],
    ['network_error', '无法连接配置的 API。请检查网络和完整请求地址。 记录已保留。可手动继续，不会重复执行已完成的绘图；重新请求可能计费。', '#api-resume', '#api-error-settings'],
  ])('a turn failing with %s explains itself and offers the matching way on', async (code, status, shown, hidden) => {
    const page = await open({ sequences: { ai_api_next: [ok({ kind: 'error', code })] } });
    await page.waitForFunction(() => document.getElementById('api-model-label')?.textContent === 'deepseek-flash');
    await page.fill('#api-prompt', 'x');
    await page.click('#api-send');
    await page.waitForFunction((failed) => document.getElementById('ai-api-root')?.dataset.runState === failed, code);
    expect(await page.textContent('#api-run-status')).toBe(status);
    expect(await page.isVisible(shown)).toBe(true);
    expect(await page.isVisible(hidden)).toBe(false);
    await page.close();
  });
});

describe('settings and history', () => {
  it('a preset fills the form; an unchanged save returns to the chat; an empty key keeps the stored key', async () => {
    const page = await open({ replies: { ai_api_configure: ok({ ...PROFILE, revision: 'r2', settings: { ...PROFILE.settings, protocol: 'anthropic', endpoint: 'https://api.anthropic.com/v1/messages', maxTokens: 8192 } }) } });
    await page.waitForFunction(() => document.getElementById('api-config-status')?.textContent === '已配置');
    await page.click('#api-settings-open');
    expect(await page.inputValue('#api-preset')).toBe('deepseek');
    await page.click('#api-save');
    await page.waitForSelector('#api-chat-page', { state: 'visible' });
    expect(await commands(page, 'ai_api_configure')).toHaveLength(0);

    await page.click('#api-settings-open');
    await page.fill('#api-key', 'typed');
    await page.selectOption('#api-preset', 'anthropic');
    expect(await page.inputValue('#api-protocol')).toBe('anthropic');
    expect(await page.inputValue('#api-token-field')).toBe('max_tokens');
    expect(await page.inputValue('#api-max-tokens')).toBe('8192');
    expect(await page.inputValue('#api-key')).toBe('');
    expect(await page.isChecked('#api-stream')).toBe(true);
    // The status line follows with the next coalesced render.
    await page.waitForFunction(() => document.getElementById('api-config-status')?.textContent === '配置有修改，保存后生效');
    await page.fill('#api-model', 'claude-test');
    await page.click('#api-save');
    await page.waitForSelector('#api-chat-page', { state: 'visible' });
    const [configure] = await commands(page, 'ai_api_configure');
    expect(configure!.input).toMatchObject({ key: null, remember: true, expectedRevision: 'r1', settings: { protocol: 'anthropic', model: 'claude-test', tools: true } });

    await page.click('#api-settings-open');
    await page.click('#api-settings summary');
    await page.selectOption('#api-protocol', 'chat');
    await page.selectOption('#api-preset', 'custom');
    expect(await page.evaluate(() => (document.getElementById('api-settings') as HTMLDetailsElement).open)).toBe(true);
    expect(await page.inputValue('#api-protocol')).toBe('chat');
    await page.close();
  });

  it('a refused save shows the code’s message and stays dirty', async () => {
    const page = await open({ replies: { ai_api_configure: { ok: false, error: 'configuration_stale' } } });
    await page.waitForFunction(() => document.getElementById('api-config-status')?.textContent === '已配置');
    await page.click('#api-settings-open');
    await page.click('#api-settings summary');
    await page.check('#api-no-key');
    await page.click('#api-save');
    await page.waitForFunction(() => document.getElementById('api-config-status')?.textContent === '配置已变更或失效，请重新应用配置。');
    expect(((await commands(page, 'ai_api_configure'))[0]!.input as { key: unknown }).key).toBe('');
    await page.close();
  });

  it('a stored conversation opened without a provider shows its messages and asks for a configuration first', async () => {
    const id = '0b7e2b1a-3c4d-4e5f-8a9b-0c1d2e3f4a5b';
    const entry = { id, title: '旧对话', createdAt: 1_700_000_000_000, updatedAt: 1_700_000_100_000 };
    const snapshot = {
      messages: [
        { role: 'user', text: '旧问题' },
        { role: 'tool', text: 'cv_market_quote · field_unavailable' },
        { role: 'assistant', text: '旧回答' },
      ],
      usage: { inputTokens: 3, outputTokens: 4 },
    };
    const page = await open({
      replies: { ai_api_load: ok(null) },
      workspace: {
        'corvane-zozi.native.ai-conversations-index.v1': JSON.stringify([entry, { ...entry, id: 'bad', title: '坏条目' }]),
        [`corvane-zozi.native.ai-conversation.v1.${id}`]: JSON.stringify({ ...entry, snapshot }),
      },
    });
    await page.click('#api-history-open');
    await page.waitForSelector('#api-history-page', { state: 'visible' });
    expect(await page.locator('.api-history-title').allTextContents()).toEqual(['旧对话']);
    await page.click('.api-history-row');
    await page.waitForSelector('#api-chat-page', { state: 'visible' });
    expect(await texts(page)).toEqual(['旧问题', '查询品种报价 · 这个品种、参数或功能当前不可用，请先查询实际支持的能力。', '旧回答']);
    expect(await page.textContent('#api-run-status')).toBe('发送前请先保存 AI 配置。');
    await page.fill('#api-prompt', '新问题');
    expect(await page.isDisabled('#api-send')).toBe(true);
    await page.close();
  });

  it('a long conversation scrolls inside the transcript and leaves the chart its size', async () => {
    const id = '1b7e2b1a-3c4d-4e5f-8a9b-0c1d2e3f4a5b';
    const entry = { id, title: '长对话', createdAt: 1_700_000_000_000, updatedAt: 1_700_000_100_000 };
    const messages = Array.from({ length: 120 }, (_, i) => ({ role: i % 2 === 0 ? 'user' : 'assistant', text: `第 ${i} 条 ${'内容 '.repeat(40)}` }));
    const page = await open({
      workspace: {
        'corvane-zozi.native.ai-conversations-index.v1': JSON.stringify([entry]),
        [`corvane-zozi.native.ai-conversation.v1.${id}`]: JSON.stringify({ ...entry, snapshot: { messages, usage: { inputTokens: 0, outputTokens: 0 } } }),
      },
    });
    const chartHeight = await page.evaluate(() => document.querySelector('.chart-stage')!.clientHeight);
    await page.click('#api-history-open');
    await page.click('.api-history-row');
    await page.waitForFunction(() => document.querySelectorAll('#api-messages .api-message').length === 120);
    const sizes = await page.evaluate(() => {
      const transcript = document.getElementById('api-transcript')!;
      return {
        page: document.documentElement.scrollHeight - window.innerHeight,
        chart: document.querySelector('.chart-stage')!.clientHeight,
        scrolls: transcript.scrollHeight > transcript.clientHeight,
      };
    });
    expect(sizes).toEqual({ page: 0, chart: chartHeight, scrolls: true });
    await page.close();
  });
});
