import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { installFakeBridge, launchBrowser, startAssetServer, type AssetServer, type Browser } from './harness';
import { market } from './fixtures';
import { TASK_EXAMPLE_SOURCE } from '../../src/contracts/tasks/example';

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), launchBrowser()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

async function openTasks(workspace: Record<string, string> = {}): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 1000 });
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(installFakeBridge, { page: 1, replies: {}, market: market(), workspace });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('.app-shell');
  await page.click('#ai-toggle');
  await page.click('#api-task-open');
  await page.waitForSelector('#user-task-page:not([hidden])');
  // The page takes the panel's place, right under its title, not below the folded assistant.
  const [panel, section] = await Promise.all([page.locator('#ai-panel').boundingBox(), page.locator('#user-task-page').boundingBox()]);
  expect(section!.y - panel!.y).toBeLessThan(80);
  return { page, errors };
}

function file(name: string, content: string | Buffer) {
  return { name, mimeType: 'text/plain', buffer: typeof content === 'string' ? Buffer.from(content) : content };
}

async function importFile(page: Page, name: string, content: string | Buffer): Promise<string> {
  await page.setInputFiles('#user-task-file', file(name, content));
  await page.waitForFunction(() => document.querySelector('#user-task-page')?.getAttribute('data-busy') === 'false');
  return (await page.textContent('#user-task-status')) ?? '';
}

describe('the task page in the packaged app', () => {
  it('refuses wrong files and accepts Task.CVT', async () => {
    const { page, errors } = await openTasks();
    expect(await importFile(page, 'task.js', TASK_EXAMPLE_SOURCE)).toBe('请选择 UTF-8 编码的 .cvt 任务文件。');
    expect(await importFile(page, 'big.cvt', 'x'.repeat(262_145))).toBe('任务代码超过当前预算。请不要把整份行情数据写进源码。');
    expect(await importFile(page, 'bad.cvt', Buffer.from([0x64, 0xff, 0xfe]))).toBe('请选择 UTF-8 编码的 .cvt 任务文件。');
    expect(await importFile(page, 'Task.CVT', TASK_EXAMPLE_SOURCE)).toBe('文件已检查，选择数据后即可运行。');
    expect(await page.textContent('#user-task-name')).toBe('区间变化研究');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('runs the example over the loaded symbols, exports CSV and keeps markup as text', async () => {
    const { page, errors } = await openTasks();
    const source = TASK_EXAMPLE_SOURCE.replace('name: "区间变化研究"', 'name: "<img src=x onerror=alert(1)>区间"');
    await importFile(page, 'example.cvt', source);
    await page.selectOption('#user-task-source', 'tdx');
    await page.selectOption('#user-task-venue', 'SH');
    await page.click('#user-task-start');
    await page.waitForFunction(() => document.querySelector('.user-task-run .user-task-detail')?.textContent?.startsWith('已完成'));
    const detail = await page.textContent('.user-task-run .user-task-detail');
    expect(detail).toMatch(/^已完成 · (\d+)\/\1/);
    expect(await page.locator('#user-task-page img').count()).toBe(0);
    expect(await page.textContent('#user-task-result-title')).toBe('<img src=x onerror=alert(1)>区间');
    const rows = await page.locator('#user-task-result-body tr').count();
    expect(rows).toBeGreaterThan(1);
    const chart = page.locator('#user-task-result-body [data-action="open-symbol"]').first();
    expect(await chart.textContent()).toBe('图表');
    expect(await chart.getAttribute('title')).toBe('图表 · 通达信主站');
    await chart.click();
    await page.waitForFunction(() => document.querySelector('#user-task-status')?.textContent === '已打开对应行情。');
    await page.click('#user-task-watchlist');
    await page.waitForFunction(() => document.querySelector('#user-task-status')?.textContent === '已加入自选。');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#user-task-csv')]);
    expect(download.suggestedFilename()).toMatch(/^task-[0-9a-f-]{36}-table\.csv$/);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('saves a completed run as a tool that a reload restores without running', async () => {
    const { page, errors } = await openTasks();
    await importFile(page, 'example.cvt', TASK_EXAMPLE_SOURCE);
    await page.selectOption('#user-task-source', 'tdx');
    await page.selectOption('#user-task-venue', 'SH');
    await page.click('#user-task-start');
    await page.waitForFunction(() => document.querySelector<HTMLElement>('.user-task-run')?.dataset.state === 'completed');
    await page.click('.user-task-run [data-action="save"]');
    await page.waitForFunction(() => document.querySelector('#user-task-status')?.textContent === '任务工具已保存。');
    expect(await page.textContent('.user-task-run [data-action="save"]')).toBe('更新已保存任务');
    await page.click('.user-task-run [data-action="save"]');
    await page.waitForFunction(() => document.querySelector('#user-task-status')?.textContent === '相同任务已经保存，未重复更新。');
    const store = await page.evaluate(() => (window as unknown as { __fakeBridge: { store: Record<string, string> } }).__fakeBridge.store);
    await page.close();

    const reloaded = await openTasks(store);
    await reloaded.page.waitForSelector('#user-task-library .user-task-card');
    expect(await reloaded.page.textContent('#user-task-library .user-task-card h5')).toBe('区间变化研究');
    expect(await reloaded.page.textContent('#user-task-library .user-task-card p')).toBe('v1');
    expect(await reloaded.page.locator('.user-task-run').count()).toBe(0);
    // The watchlist range runs over the watchlist's symbols of the chosen source.
    await importFile(reloaded.page, 'example.cvt', TASK_EXAMPLE_SOURCE);
    await reloaded.page.selectOption('#user-task-source', 'tdx');
    await reloaded.page.selectOption('#user-task-universe', 'watchlist');
    await reloaded.page.click('#user-task-start');
    await reloaded.page.waitForFunction(() => document.querySelector<HTMLElement>('.user-task-run')?.dataset.state === 'completed');
    expect(await reloaded.page.textContent('.user-task-run .user-task-detail')).toMatch(/^已完成 · [1-9]\d*\//);
    expect([...errors, ...reloaded.errors]).toEqual([]);
    await reloaded.page.close();
  });
});
