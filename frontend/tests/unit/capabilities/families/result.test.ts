import { describe, expect, it } from 'vitest';
import type { PreparedResultFile } from '../../../../src/bridge/commands';
import { CapabilityError } from '../../../../src/contracts/tools';
import { translator } from '../../../../src/i18n/translate';
import {
  RESULT_FILE_MAX_BYTES,
  resultFileName,
  resultTools,
  saveFileApprovalLines,
  type ResultFileDeps,
  type ResultFileInput,
  type ResultFilePort,
} from '../../../../src/capabilities/result/result_file';
import { CapabilityRuntime } from '../../../../src/capabilities/runtime';
import { chart, request } from '../fixtures';
import { appContext, familyRuntime } from './harness';

/** A native side in memory: pending tickets, committed files, refusals on demand. */
class FakePort implements ResultFilePort {
  prepared: ResultFileInput[] = [];
  pending = new Set<string>();
  committed: string[] = [];
  refusePrepare = false;
  refuseCommit = false;
  #next = 0;
  async prepare(input: ResultFileInput): Promise<PreparedResultFile> {
    if (this.refusePrepare) throw 'result_file_exists';
    this.prepared.push(input);
    const ticket = `t${++this.#next}`;
    this.pending.add(ticket);
    const folder = input.folder === undefined ? '' : `${input.folder}/`;
    const bytes = new TextEncoder().encode(input.content).length;
    return { ticket, destination: input.destination, displayPath: `~/Desktop/${folder}${input.filename}`, filename: input.filename, bytes };
  }
  async commit(ticket: string): Promise<null> {
    if (this.refuseCommit) throw 'storage_failed';
    this.pending.delete(ticket);
    this.committed.push(ticket);
    return null;
  }
  async rollback(ticket: string): Promise<null> {
    this.pending.delete(ticket);
    return null;
  }
}

function setup(extra: Partial<ResultFileDeps> = {}) {
  const port = new FakePort();
  return { port, ...familyRuntime({ result: resultTools({ port, ...extra }) }) };
}

const SAVE = 'cv.result.save_file';

describe('result file names', () => {
  it.each([
    ['report.txt', 'markdown', 'report.md'],
    ['Report.MD', 'markdown', 'Report.MD'],
    ['a/b:c?.csv', 'csv', 'a-b-c-.csv'],
    [undefined, 'markdown', 'Corvane-result.md'],
    ['  ', 'json', 'Corvane-result.json'],
    ['table.tsv', 'csv', 'table.csv'],
    ['notes.v2', 'text', 'notes.v2.txt'],
  ] as const)('%j as %s is %s', (name, format, expected) => {
    expect(resultFileName(name, format, 'Corvane-result')).toBe(expected);
  });

  it('refuses a name that cleans to nothing', () => {
    expect(() => resultFileName('...', 'markdown', 'Corvane-result')).toThrow('invalid_request');
  });
});

describe('result family', () => {
  it('lists one app-scoped write that outside clients must have approved', () => {
    const { runtime } = setup();
    expect(runtime.describe().map((tool) => [tool.wireName, tool.effect, tool.scope, tool.needsApproval])).toEqual([
      ['cv_result_save_file', 'write', 'app', true],
    ]);
  });

  it('saves a text as Markdown under a trimmed folder and commits it', async () => {
    const { port, call } = setup();
    const reply = await call(SAVE, { source: 'text', format: 'auto', folder: ' reports ', content: '# 结果' });
    expect(reply).toEqual({
      status: 'ok',
      requestId: 'r1',
      data: {
        saved: true,
        destination: 'desktop',
        path: '~/Desktop/reports/Corvane-result.md',
        filename: 'Corvane-result.md',
        bytes: 8,
        format: 'markdown',
      },
    });
    expect(port.prepared).toEqual([{ destination: 'desktop', folder: 'reports', filename: 'Corvane-result.md', content: '# 结果' }]);
    expect(port.committed).toEqual(['t1']);
    expect(port.pending.size).toBe(0);
  });

  it.each([
    [{ source: 'file', content: 'x' }, '$.source', 'unsupported_value'],
    [{ source: 'text', destination: 'home', content: 'x' }, '$.destination', 'unsupported_value'],
    [{ source: 'text', filename: 'x'.repeat(181), content: 'x' }, '$.filename', 'max_length_exceeded'],
    [{ content: 'x' }, '$.source', 'required_field_missing'],
  ])('refuses %j at %s', async (input, path, reason) => {
    const { port, call } = setup();
    expect(await call(SAVE, input)).toMatchObject({ status: 'error', code: 'invalid_request', path, reason });
    expect(port.prepared).toEqual([]);
  });

  it.each([
    ['text without content', { source: 'text' }],
    ['a name of dots', { source: 'text', filename: '...', content: 'x' }],
    ['a task source without the task runner', { source: 'task', taskId: 'a', artifactId: 'b' }],
  ])('refuses %s before any native call', async (_, input) => {
    const { port, call } = setup();
    expect(await call(SAVE, input)).toMatchObject({ status: 'error', code: 'invalid_request' });
    expect(port.prepared).toEqual([]);
  });

  it('measures the size in UTF-8 bytes: one byte over the limit never reaches the native side', async () => {
    const { port, call } = setup();
    const content = 'é'.repeat(RESULT_FILE_MAX_BYTES / 2) + 'x';
    expect(await call(SAVE, { source: 'text', content })).toMatchObject({ status: 'error', code: 'invalid_request' });
    expect(port.prepared).toEqual([]);
  });

  it('reports native refusals as storage_failed and leaves no pending file', async () => {
    const refused = setup();
    refused.port.refusePrepare = true;
    expect(await refused.call(SAVE, { source: 'text', content: 'x' })).toMatchObject({ code: 'storage_failed' });

    const uncommitted = setup();
    uncommitted.port.refuseCommit = true;
    expect(await uncommitted.call(SAVE, { source: 'text', content: 'x' })).toMatchObject({ code: 'storage_failed' });
    expect(uncommitted.port.pending.size).toBe(0);
  });

  it('exports a task artifact through the task runner, "text" asking for the automatic format', async () => {
    const asked: unknown[] = [];
    const { port, call } = setup({
      taskArtifact: async (taskId, artifactId, format) => {
        asked.push([taskId, artifactId, format]);
        if (artifactId === 'missing') throw new CapabilityError('field_unavailable');
        return { content: 'a,b\n1,2\n', format: 'csv', filename: 'A-B-x.csv' };
      },
    });
    expect(await call(SAVE, { source: 'task', taskId: 'run', artifactId: 'x', format: 'text' })).toMatchObject({
      status: 'ok',
      data: { filename: 'A-B-x.csv', format: 'csv', bytes: 8 },
    });
    expect(await call(SAVE, { source: 'task', taskId: 'run', artifactId: 'x', filename: 'mine' })).toMatchObject({
      data: { filename: 'mine.csv' },
    });
    expect(await call(SAVE, { source: 'task', taskId: 'run', artifactId: 'missing' })).toMatchObject({
      code: 'field_unavailable',
    });
    expect(asked).toEqual([
      ['run', 'x', 'auto'],
      ['run', 'x', 'auto'],
      ['run', 'missing', 'auto'],
    ]);
    expect(port.committed).toEqual(['t1', 't2']);
  });

  it('shows the approver the final folder, name and size it writes, never the content', async () => {
    const port = new FakePort();
    const runtime = new CapabilityRuntime({ currentContext: () => chart, families: { result: resultTools({ port }) } });
    const session = runtime.openSession({ [SAVE]: 'ask' });
    const cases: Array<[Record<string, unknown>, string[]]> = [
      [
        { source: 'text', folder: ' reports ', filename: 'a.md', content: 'é secret' },
        ['位置：桌面', '文件夹：reports', '文件名：a.md', '不会覆盖已有文件：同名文件已存在时改为“名称-2”等编号。', '大小：9 字节'],
      ],
      // What the user reads is what is written: a path becomes one name, the format's extension wins.
      [{ source: 'text', filename: '/etc/cron.d/x', content: 'x' }, ['位置：桌面', '文件名：-etc-cron.d-x.md']],
      [{ source: 'text', format: 'markdown', filename: 'report.md.csv', content: 'x' }, ['位置：桌面', '文件名：report.md.md']],
      [
        { source: 'text', destination: 'documents', folder: '\u3000a/./b//c\\d ', filename: 'r', format: 'csv', content: 'x' },
        ['位置：文档', '文件夹：a/b/c/d', '文件名：r.csv'],
      ],
    ];
    let next = 0;
    for (const [input, expected] of cases) {
      const requestId = `ask${++next}`;
      expect(await session.invoke(request(requestId, SAVE, input, appContext))).toMatchObject({ status: 'approval_required' });
      const lines = saveFileApprovalLines(await session.describeApproval(requestId))!;
      const shown = (label: string) => lines.find((line) => line.startsWith(label))?.slice(label.length) ?? '';
      expect(lines.filter((line) => /^(位置|文件夹|文件名)：/.test(line))).toEqual(expected.slice(0, 3).filter((line) => /^(位置|文件夹|文件名)：/.test(line)));
      if (expected.length === 5) expect(lines).toEqual(expected);
      expect(lines.join('\n')).not.toContain('secret');
      expect(await session.approve(requestId)).toMatchObject({ status: 'ok' });
      const written = port.prepared.at(-1)!;
      expect([written.folder ?? '', written.filename]).toEqual([shown('文件夹：'), shown('文件名：')]);
    }
    expect(saveFileApprovalLines({ destination: 'documents', folder: '', filename: '报告.md', bytes: 3 }, translator('en-US'))).toEqual([
      'Destination: Documents',
      'File name: 报告.md',
      'An existing file is never overwritten: a taken name gets a number ("name-2").',
      'Size: 3 bytes',
    ]);
    expect(saveFileApprovalLines({ source: 'text', filename: 'a.md', content: 'raw input is no plan' })).toBeNull();
  });

  it('refuses before any card what the card could not show as written', async () => {
    const port = new FakePort();
    const runtime = new CapabilityRuntime({ currentContext: () => chart, families: { result: resultTools({ port }) } });
    const session = runtime.openSession({ [SAVE]: 'ask' });
    const refused = [
      { filename: 'report\u202edm.txt' },
      { filename: '\u2066a' },
      { folder: 'a/\u202bb' },
      { folder: '../x' },
      { folder: '/etc' },
      { folder: './x' },
      { folder: 'C:x' },
      { folder: 'a/\u0085b' },
      // Direction marks, separators, zero-width characters and the byte order mark inside a name or folder.
      ...['\u200e', '\u200f', '\u061c', '\u2028', '\u2029', '\u200b', '\u200c', '\u200d', '\u2060', '\ufeff'].flatMap((char) => [
        { filename: `report${char}.md` },
        { folder: `a${char}b` },
      ]),
    ];
    let next = 0;
    for (const extra of refused) {
      const requestId = `refused${++next}`;
      await session.invoke(request(requestId, SAVE, { source: 'text', filename: 'a', content: 'x', ...extra }, appContext));
      await expect(session.describeApproval(requestId), JSON.stringify(extra)).rejects.toMatchObject({ code: 'invalid_request' });
    }
    expect(port.prepared).toEqual([]);
  });

});
