// An outside AI client runs a task end to end: the MCP SDK's client over the
// shipped program's --mcp-stdio bridge to the page on cz-browser-host
// (fake providers). Validate, start, wait, page; save after "允许"; the
// saved task appears as a tool and runs; its table saved as a CSV file
// after "允许" lands in the result folder.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { TASK_EXAMPLE_SOURCE } from '../../src/tasks/format/example';
import { openTaskSession, type TaskSession } from './task_session';

const SYMBOLS = [
  { providerId: 'tdx', symbol: 'SH:600000', kind: 'stock', name: '浦发银行' },
  { providerId: 'tdx', symbol: 'SZ:000001', kind: 'stock', name: '平安银行' },
];

let session: TaskSession;

beforeAll(async () => {
  session = await openTaskSession('tasks-mcp');
}, 60_000);

afterAll(async () => {
  await session?.close();
});

async function ok(name: string, input: Record<string, unknown>, approve = false): Promise<Record<string, any>> {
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
    const { tasks } = await ok('cv_task_library', {});
    const toolName = tasks.find((item: { id: string }) => item.id === 'example.window-change')?.toolName as string;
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
  }, 120_000);
});
