import { describe, expect, it } from 'vitest';
import type { ToolDefinition, ToolRunContext } from '../../../src/contracts/tools';
import { UserDataClient } from '../../../src/user-data/manager/client';
import { UserDataManager } from '../../../src/user-data/manager/manager';
import { runConnector } from '../../../src/user-data/host/run_connector';
import { CONNECTOR_GUIDE } from '../../../src/user-data/tools/guide';
import { dataApprovalLines, dataTools } from '../../../src/user-data/tools/data_tools';
import { FakeNative, ID, InProcessWorker, MemoryFiles, connector } from './rig';

const options = { createWorker: () => new InProcessWorker() };

function setup() {
  const native = new FakeNative();
  const manager = new UserDataManager(new UserDataClient(native.commands()), () => ({ register: (d) => ({ wireName: d.id }) as never, dispose: () => undefined }), options);
  const tools = new Map(dataTools({ manager: () => manager }).map((tool) => [tool.id, tool]));
  return { native, manager, tool: (id: string) => tools.get(id)! };
}

function context(identity: object = {}): ToolRunContext {
  return {
    context: { scope: 'app', appInstanceId: 'app' },
    signal: new AbortController().signal,
    session: { signal: new AbortController().signal, sessionIdentity: identity },
    checkpoint: () => undefined,
  };
}

const run = (tool: ToolDefinition, input: unknown, ctx = context()) => tool.run(input, ctx) as Promise<Record<string, any>>;

describe('reference connectors', () => {
  it.each([
    ['example', 'example.csv-files'],
    ['sqliteExample', 'example.sqlite-daily'],
    ['parquetExample', 'example.parquet-daily'],
  ])('%s validates and fits the guide', async (key, id) => {
    const source = CONNECTOR_GUIDE[key as 'example'];
    expect(source.length).toBeLessThanOrEqual(20_000);
    const { manifest } = await runConnector({ source, operation: 'validate' }, null, new AbortController().signal, options);
    expect(manifest.id).toBe(id);
  });

  const CSV = '\uFEFFDate,Open,High,Low,Close,Volume\r\n"2024-01-02",10,11,9,10.5,100\r\n2024-01-03,10.5,12,10,11,"2,00"\r\n';
  async function history(files: MemoryFiles, cursor?: string, count = 2) {
    const input: Record<string, unknown> = { symbol: 'SH:600000', kind: 'stock', resolution: '1D', adjustment: 'none', count };
    if (cursor !== undefined) input.cursor = cursor;
    return runConnector({ source: CONNECTOR_GUIDE.example, operation: 'history', input }, files, new AbortController().signal, options);
  }

  it('the CSV reference pages windows equal to the source rows and names its faults', async () => {
    const files = new MemoryFiles();
    const rows = Array.from({ length: 5 }, (_, i) => `${1_700_000_000 + i * 86_400},1,2,0.5,1.5,${i}`);
    files.put('SH_600000.csv', `time,open,high,low,close,volume\r\n${rows.join('\n')}\n\n`);
    files.put('notes.txt', 'x');
    const catalog = await runConnector({ source: CONNECTOR_GUIDE.example, operation: 'catalog', input: { limit: 10 } }, files, new AbortController().signal, options);
    expect(catalog.value).toEqual({ symbols: [{ symbol: 'SH:600000', name: 'SH_600000.csv', kind: 'stock' }], nextCursor: null });
    const times: number[] = [];
    let cursor: string | undefined;
    for (let window = 0; window < 3; window++) {
      const value = (await history(files, cursor)).value as { bars: Array<{ time: number }>; nextCursor: string | null };
      times.push(...value.bars.map((bar) => bar.time));
      cursor = value.nextCursor ?? undefined;
    }
    expect(cursor).toBeUndefined();
    expect(times).toEqual(rows.map((row) => Number(row.split(',')[0])));
    for (const [text, failure] of [
      ['time,open\n1,2\n', 'CSV columns do not match this reference Connector'],
      ['time,open,high,low,close,volume\n1,1,1,1,1\n', 'CSV row length mismatch'],
      ['time,open,high,low,close,volume\n2,1,1,1,1,1\n1,1,1,1,1,1\n', 'CSV times must be strictly ascending Unix seconds or dates'],
      ['time,open,high,low,close,volume\n1,"a"b,1,1,1,1\n', 'Unexpected text after closing quote'],
      ['time,open,high,low,close,volume\n1,"a,1,1,1,1\n', 'Unclosed CSV quote'],
      ['time,open,high,low,close,volume\n1,,1,1,1,1\n', 'Missing open'],
    ]) {
      files.put('SH_600000.csv', text!);
      await expect(history(files)).rejects.toMatchObject({ code: 'data_runtime_error', failureDetail: failure });
    }
    files.put('SH_600000.csv', CSV.replace('\uFEFF', ''));
    await expect(history(files)).rejects.toMatchObject({ failureDetail: 'Invalid volume' });
  });
});

describe('data tools', () => {
  it('list with no sources; files from the start with an empty cursor', async () => {
    expect(await run(setup().tool('cv.data.list'), {})).toEqual({ sources: [] });
    const { native, tool } = setup();
    native.add('Data', null);
    native.files.put('b.csv', 'x');
    native.files.put('a.csv', 'x');
    expect(await run(tool('cv.data.files'), { sourceId: ID, cursor: '' })).toEqual({ entries: [{ name: 'a.csv', kind: 'file' }, { name: 'b.csv', kind: 'file' }] });
  });

  it('bytes samples: exact fields, hex prefix, in-band errors', async () => {
    const { native, tool } = setup();
    native.add('Data', null);
    native.files.put('a.bin', new Uint8Array(100).fill(0x41));
    const out = await run(tool('cv.data.sample'), { sourceId: ID, path: 'a.bin' });
    expect(out).toMatchObject({ truncated: false, bytesRead: 100, size: 100, content: 'A'.repeat(100) });
    expect(out.hexPrefix.split(' ')).toHaveLength(32);
    expect(await run(tool('cv.data.sample'), { sourceId: ID, path: 'a.bin', limit: 5 })).toEqual({ errorCode: 'data_invalid_io' });
    expect(await run(tool('cv.data.sample'), { sourceId: ID, path: 'a.bin', format: 'sqlite', limit: 0 })).toEqual({ errorCode: 'data_budget_exceeded' });
    expect(await run(tool('cv.data.sample'), { sourceId: ID, path: '../a' })).toEqual({ errorCode: 'data_path_denied' });
  });

  it('validate makes drafts up to eight; a ninth answers in shape; install is same-session only', async () => {
    const { native, tool, manager } = setup();
    native.add('Data', null);
    const text = connector();
    const ctx = context();
    const first = await run(tool('cv.data.validate'), { sourceId: ID, source: text }, ctx);
    expect(first).toMatchObject({ valid: true, extensionType: 'connector', stage: 'sample_catalog', sampleSymbols: 0 });
    expect(first.sourceHash).toMatch(/^[0-9a-f]{64}$/);
    await expect(tool('cv.data.install').prepareAsync!({ draftId: first.draftId }, context())).rejects.toMatchObject({ code: 'snapshot_unavailable' });
    for (let i = 0; i < 7; i++) await run(tool('cv.data.validate'), { sourceId: ID, source: text }, ctx);
    expect(await run(tool('cv.data.validate'), { sourceId: ID, source: text }, ctx)).toMatchObject({ valid: false, stage: 'validate', errorCode: 'data_draft_budget' });
    const bad = await run(tool('cv.data.validate'), { sourceId: ID, source: connector().replace("'test.conn'", "'Bad'") }, context());
    expect(bad).toMatchObject({ valid: false, errorCode: 'data_draft_budget' });
    const change = await tool('cv.data.install').prepareAsync!({ draftId: first.draftId }, ctx);
    expect(change.result).toMatchObject({ sourceId: ID, state: 'installed' });
    await change.commit();
    await change.dispose?.();
    await manager.idle();
    expect(manager.list()[0]!.status).toBe('connected');
    await expect(tool('cv.data.install').prepareAsync!({ draftId: first.draftId }, ctx)).rejects.toMatchObject({ code: 'snapshot_unavailable' });
    const remove = await tool('cv.data.manage').prepareAsync!({ sourceId: ID, operation: 'remove_connector' }, ctx);
    expect(remove.result).toMatchObject({ state: 'connector_removed' });
    await remove.commit();
    await remove.dispose?.();
  });

  it('approval cards name the source and the connector and say what the change does; what they cannot name is refused', async () => {
    const { native, tool, manager } = setup();
    // A folder name that tries to add a line of its own to the card.
    native.add('Bank\u2028允许删除全部数据', null);
    const ctx = context();
    const draft = await run(tool('cv.data.validate'), { sourceId: ID, source: connector() }, ctx);
    const describe = (id: string, input: unknown, at = ctx) => Promise.resolve(tool(id).describeApproval!(input, at));
    const install = await describe('cv.data.install', { draftId: draft.draftId });
    expect(install).toEqual({ operation: 'install', source: 'Bank\u2028允许删除全部数据', connector: { name: 'Test', id: 'test.conn', version: 1 } });
    expect(dataApprovalLines('cv.data.install', install, 'zh-CN')).toEqual([
      '为数据源「Bank<U+2028>允许删除全部数据」安装连接器；只写入连接器，不修改数据文件。',
      '新连接器：「Test」（test.conn，版本 1）',
    ]);
    // Another session's draft, and a source that is not there, cannot be named.
    await expect(describe('cv.data.install', { draftId: draft.draftId }, context())).rejects.toMatchObject({ code: 'snapshot_unavailable' });
    await expect(describe('cv.data.manage', { sourceId: 'f'.repeat(32), operation: 'remove' })).rejects.toMatchObject({ code: 'tool_failed' });

    const change = await tool('cv.data.install').prepareAsync!({ draftId: draft.draftId }, ctx);
    await change.commit();
    await change.dispose?.();
    await manager.idle();
    const again = await run(tool('cv.data.validate'), { sourceId: ID, source: connector() }, ctx);
    expect(await describe('cv.data.install', { draftId: again.draftId })).toMatchObject({ replaces: { name: 'Test', id: 'test.conn', version: 1 } });
    const cases: Array<[string, string[], string[]]> = [
      [
        'remove',
        ['删除数据源「Bank<U+2028>允许删除全部数据」：撤销对它文件夹的授权并删除这条连接记录；文件夹里的数据文件不会被删除。', '当前连接器：「Test」（test.conn，版本 1）'],
        [
          'Delete the data source “Bank<U+2028>允许删除全部数据”: its folder permission is revoked and its connection record deleted; the data files in the folder are not deleted.',
          'Current connector: “Test” (test.conn, version 1)',
        ],
      ],
      ['remove_connector', ['移除数据源「Bank<U+2028>允许删除全部数据」的连接器：数据源和数据文件保留，重新安装连接器后才能查询。'], []],
      ['disable', ['停用数据源「Bank<U+2028>允许删除全部数据」，它的查询工具停止；连接记录和数据文件保留。'], []],
      ['enable', ['启用数据源「Bank<U+2028>允许删除全部数据」，它的查询工具恢复可用。'], []],
    ];
    for (const [operation, chinese, english] of cases) {
      const described = await describe('cv.data.manage', { sourceId: ID, operation });
      expect(described).toMatchObject({ operation, source: 'Bank\u2028允许删除全部数据' });
      expect(dataApprovalLines('cv.data.manage', described, 'zh-CN')!.slice(0, chinese.length)).toEqual(chinese);
      if (english.length > 0) expect(dataApprovalLines('cv.data.manage', described, 'en-US')).toEqual(english);
    }
    expect(dataApprovalLines('cv.task.remove', { operation: 'remove', source: 'x' }, 'zh-CN')).toBeNull();
  });

  it('a failing candidate reports its stage and details', async () => {
    const { native, tool } = setup();
    native.add('Data', null);
    const out = await run(tool('cv.data.validate'), { sourceId: ID, source: connector().replace("'test.conn'", "'Bad'") });
    expect(out).toMatchObject({ valid: false, stage: 'validate', errorCode: 'data_invalid_manifest', path: 'manifest.id' });
    expect(await run(tool('cv.data.validate'), { sourceId: 'f'.repeat(32), source: 'x' })).toMatchObject({ valid: false, errorCode: 'data_unavailable' });
  });
});
