// An outside AI client runs a task end to end: the MCP SDK's client over the
// shipped program's --mcp-stdio bridge to the page on cz-browser-host
// (fake providers). Validate, start, wait, page; save after "确认应用"; the
// saved task appears as a tool and runs; its table saved as a CSV file
// after "确认应用" lands in the result folder. A task also runs over the user's
// own data: a picked folder of CSV files behind the reference connector.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { TASK_EXAMPLE_SOURCE } from '../../src/contracts/tasks/example';
import { CONNECTOR_GUIDE } from '../../src/user-data/tools/guide';
import { openTaskSession, type TaskSession } from './task_session';

const SYMBOLS = [
  { providerId: 'tdx', symbol: 'SH:600000', kind: 'stock', name: '浦发银行' },
  { providerId: 'tdx', symbol: 'SZ:000001', kind: 'stock', name: '平安银行' },
];

const DAY = 86_400;
const FIRST = 1_700_006_400;

let session: TaskSession;
let data: string;

beforeAll(async () => {
  data = mkdtempSync(join(tmpdir(), 'corvane-tasks-data-'));
  mkdirSync(join(data, 'files'));
  const rows = Array.from({ length: 30 }, (_, i) => `${new Date((FIRST + i * DAY) * 1000).toISOString().slice(0, 10)},${10 + i},${11 + i},${9 + i},${10.5 + i},${1000 + i}`);
  writeFileSync(join(data, 'files', 'SH_600000.csv'), `date,open,high,low,close,volume\r\n${rows.join('\r\n')}\r\n`);
  session = await openTaskSession({ CORVANE_TEST_PICK_DIR: join(data, 'files') });
}, 180_000);

afterAll(async () => {
  await session?.close();
  if (data) rmSync(data, { recursive: true, force: true });
});

async function ok(name: string, input: Record<string, unknown>, approve: boolean = false): Promise<Record<string, any>> {
  const reply = await session.call(name, input, approve);
  expect(reply, `${name} ${JSON.stringify(reply)}`).toMatchObject({ status: 'ok' });
  return reply.data as Record<string, any>;
}

async function runToEnd(taskId: string): Promise<Record<string, any>> {
  const { task, timedOut } = await ok('cv_task_wait', { taskId, seconds: 30 });
  expect(timedOut).toBe(false);
  return task;
}

describe('a task through the MCP bridge', () => {
  it('validates, starts, waits, pages, saves as a tool that runs, and saves its table as a file', async () => {
    const checked = await ok('cv_task_validate', { source: TASK_EXAMPLE_SOURCE });
    expect(checked).toMatchObject({ valid: true, id: 'example.window-change', name: '区间变化研究' });

    const started = await ok('cv_task_start', { draftId: checked.draftId, providerId: 'tdx', universe: 'symbols', symbols: SYMBOLS });
    const task = await runToEnd(started.taskId);
    expect(task).toMatchObject({ state: 'completed' });
    const page = await ok('cv_task_page', { taskId: started.taskId, artifactId: 'table', limit: 10 });
    expect(page).toMatchObject({ total: 2, complete: true, pageUnit: 'rows' });
    expect(JSON.parse(page.rowsJson).map((row: unknown[]) => (row[0] as { symbol: string }).symbol).sort()).toEqual(['SH:600000', 'SZ:000001']);

    const saved = await ok('cv_task_save', { taskId: started.taskId }, true);
    expect(saved).toMatchObject({ id: 'example.window-change' });
    // The card named the task and what saving does, not the run's id.
    expect(session.shown.at(-1)).toBe('把任务「区间变化研究」（example.window-change，版本 1）保存为我的任务工具；只保存任务定义，不保存行情数据或结果。');
    const { tasks } = await ok('cv_task_library', {});
    const toolName = tasks.find((item: { id: string }) => item.id === 'example.window-change')?.toolName as string;
    const revision = tasks.find((item: { id: string }) => item.id === 'example.window-change')?.revision as string;
    // Removing it asks on a card naming it; denied, it stays saved.
    const removal = await session.call('cv_task_remove', { id: 'example.window-change', revision }, 'deny');
    expect(removal).toMatchObject({ status: 'error', code: 'cancelled' });
    expect(session.shown.at(-1)).toBe(
      '删除已保存的任务工具「区间变化研究」（example.window-change，版本 1），并停止它正在进行的运行；行情文件、数据连接和其他结果不受影响。',
    );
    expect((await ok('cv_task_library', {})).tasks.map((item: { id: string }) => item.id)).toContain('example.window-change');
    expect((await session.client.listTools()).tools.map((tool) => tool.name)).toContain(toolName);
    const again = await ok(toolName, { providerId: 'tdx', universe: 'symbols', symbols: SYMBOLS.slice(0, 1) }, true);
    expect(await runToEnd(again.taskId)).toMatchObject({ state: 'completed' });

    const file = await ok(
      'cv_result_save_file',
      { source: 'task', taskId: started.taskId, artifactId: 'table', destination: 'documents', format: 'csv' },
      true,
    );
    expect(file).toMatchObject({ saved: true, format: 'csv', filename: '区间变化研究-区间变化.csv' });
    expect(readdirSync(session.resultRoot)).toEqual(['区间变化研究-区间变化.csv']);
    const csv = readFileSync(join(session.resultRoot, file.filename), 'utf8');
    expect(csv.split(/\r?\n/)[0]).toContain('区间变化(%)');
    expect(Buffer.byteLength(csv)).toBe(file.bytes);
  }, 300_000);

  it('runs over a user data connection', async () => {
    const { page } = session;
    await page.click('#user-data-settings > summary');
    await page.waitForSelector('#user-data-page[data-ready="true"]');
    await page.click('#user-data-add');
    await page.waitForSelector('.user-data-card');
    const { sources } = await ok('cv_data_list', {});
    const { sourceId } = sources[0];
    const checked = await ok('cv_data_validate', { sourceId, source: CONNECTOR_GUIDE.example });
    expect(checked).toMatchObject({ valid: true });
    await ok('cv_data_install', { draftId: checked.draftId }, true);
    // The task page offers the connection as a source once it shows again.
    await page.evaluate(() => document.getElementById('api-task-open')!.click());
    await page.waitForSelector(`#user-task-source option[value="user_data_${sourceId}"]`, { state: 'attached' });
    const { draftId } = await ok('cv_task_validate', { source: TASK_EXAMPLE_SOURCE });
    const started = await ok('cv_task_start', { draftId, providerId: `user_data_${sourceId}`, universe: 'catalog' });
    expect(await runToEnd(started.taskId)).toMatchObject({ state: 'completed', processed: 1, universeScope: 'connector-catalog', shortfallSymbols: 1 });
    const table = await ok('cv_task_page', { taskId: started.taskId, artifactId: 'table' });
    const [[symbol, bars, change]] = JSON.parse(table.rowsJson);
    expect(symbol).toMatchObject({ providerId: `user_data_${sourceId}`, symbol: 'SH:600000' });
    expect(bars).toBe(30);
    expect(change).toBeCloseTo((39.5 / 10.5 - 1) * 100, 6);
  }, 300_000);
});
