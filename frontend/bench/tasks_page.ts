// The task benchmark's page side, bundled into a page of the packaged app
// (its policy, its packaged task worker): the task manager over a market
// source that answers every read with the same 12,000 bars, parsed from
// JSON text as the bridge would hand them over; and the result-file tool
// over a port that encodes its request as the bridge would.

import { commandResultFilePort, resultTools } from '../src/capabilities/result/result_file';
import type { ToolRunContext } from '../src/contracts/tools';
import type { ProviderDescriptor } from '../src/bridge/commands';
import { TaskSourceAccess } from '../src/tasks/access/access';
import { openTaskRuntime } from '../src/tasks/runtime/client';
import { taskArtifactHook } from '../src/tasks/runner/artifact_file';
import { TaskManager } from '../src/tasks/runner/manager';
import { BENCH_BARS, benchBars } from './tasks_fixture';

const PROVIDER: ProviderDescriptor = {
  id: 'bench',
  displayName: 'Bench',
  version: '1',
  contractVersion: '1',
  enabled: true,
  capabilities: {
    catalog: false, history: true, quote: false, realtime: false,
    venues: ['SH'], kinds: ['stock'], resolutions: ['1D'], adjustments: ['none'],
  },
} as ProviderDescriptor;

// Reply texts are made once, before any timing, as the native side would have them ready.
const texts = new Map<string, string>();
function replyText(symbol: string, count: number): string {
  const key = `${symbol}|${count}`;
  let text = texts.get(key);
  if (text === undefined) {
    const bars = benchBars(Number(symbol.slice(3)), count);
    text = JSON.stringify({ symbol, seriesKind: 'ohlcv', diagnostics: { source: 'bench' }, bars });
    texts.set(key, text);
  }
  return text;
}

function manager(reads: number[], count: number): TaskManager {
  const access = new TaskSourceAccess({
    providers: async () => [PROVIDER],
    catalog: async () => ({ symbols: [] }),
    loadedSymbols: () => [],
    market: {
      async execute(request) {
        reads.push(performance.now());
        const text = replyText(request.symbol, count);
        await new Promise((resolve) => setTimeout(resolve, 0));
        return JSON.parse(text);
      },
    },
    data: () => ({ initialize: async () => {}, connector: () => Promise.reject(new Error('none')) }),
  });
  return new TaskManager(access);
}

const symbols = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ providerId: 'bench', symbol: `SH:${600000 + i}`, kind: 'stock' as const, name: `S${i}` }));

async function runTask(bars: number, reads: number[], source: string, count: number) {
  const m = manager(reads, bars);
  for (const item of symbols(count)) replyText(item.symbol, bars);
  const session = m.createLocalSession(new AbortController().signal);
  const validated = await m.validate(source, new AbortController().signal);
  const change = await m.prepareStart(validated, { providerId: 'bench', universe: { type: 'symbols', symbols: symbols(count) } }, session);
  const started = performance.now();
  await change.commit();
  await change.dispose?.();
  const { taskId } = change.result as { taskId: string };
  await m.wait(taskId, session);
  const ms = performance.now() - started;
  const status = m.status(taskId, session);
  if (status.state !== 'completed') throw new Error(`run ${status.state} ${String(status.errorCode)}`);
  return { m, session, taskId, started, ms };
}

async function openTimes(source: string, n: number): Promise<number[]> {
  const times: number[] = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const runtime = await openTaskRuntime(source, new AbortController().signal);
    times.push(performance.now() - t0);
    runtime.close();
  }
  return times;
}

async function run(source: string, symbolCount: number) {
  const reads: number[] = [];
  const { m, started, ms } = await runTask(BENCH_BARS, reads, source, symbolCount);
  const ends = [...reads.slice(1), started + ms];
  const perSymbol = reads.map((at, i) => ends[i]! - at);
  const heap = (performance as unknown as { memory: { usedJSHeapSize: number } }).memory.usedJSHeapSize;
  await m.close();
  return { ms, perSymbol, heap };
}

/** A 100,000-row artifact: CSV export, then the result-file tool's prepare and commit. */
async function resultFile(source: string, symbolCount: number) {
  const reads: number[] = [];
  const { m, session, taskId } = await runTask(1, reads, source, symbolCount);
  const t0 = performance.now();
  const csv = m.export(taskId, 'table', 'csv', session);
  const exportMs = performance.now() - t0;
  let encodedBytes = 0;
  const port = commandResultFilePort({
    call: async (name: string, args: unknown) => {
      encodedBytes += new TextEncoder().encode(JSON.stringify({ cmd: name, args })).length;
      return name === 'ai_result_prepare'
        ? { ticket: 't', destination: 'downloads', displayPath: 'x', filename: 'x.csv', bytes: csv.length }
        : null;
    },
  } as never);
  const [tool] = resultTools({ port, taskArtifact: taskArtifactHook(m, () => session) });
  const controller = new AbortController();
  const ctx = {
    context: {},
    signal: controller.signal,
    session: { signal: controller.signal, sessionIdentity: {} },
    checkpoint: () => {},
  } as unknown as ToolRunContext;
  // Long-task entries arrive after their task: let the export's arrive before counting the save's.
  await new Promise((resolve) => setTimeout(resolve, 50));
  const longTasks = (window as unknown as { __longTasks?: number[] }).__longTasks ?? [];
  longTasks.length = 0;
  const t1 = performance.now();
  const change = await tool!.prepareAsync!({ source: 'task', taskId, artifactId: 'table', format: 'csv' }, ctx);
  await change.commit();
  const saveMs = performance.now() - t1;
  await new Promise((resolve) => setTimeout(resolve, 50));
  const saveLongest = Math.max(0, ...longTasks);
  const rows = (m.status(taskId, session).artifacts[0] as { rows: number }).rows;
  await m.close();
  return { rows, csv, exportMs, saveMs, saveLongest, csvBytes: new TextEncoder().encode(csv).length, encodedBytes };
}

/** Makes the reply texts of `count` symbols ahead of the timed runs. */
function prepare(count: number): void {
  for (const item of symbols(count)) replyText(item.symbol, BENCH_BARS);
}

(window as unknown as Record<string, unknown>).__tasks = { prepare, openTimes, run, resultFile };
