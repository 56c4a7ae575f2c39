// The sandbox benchmark's page: the test handle over the page side of the
// sandbox (its workers are the packaged ones under the app's policy, or the
// floor's worker), and the measurements, alike for ours and the floor, in
// Chromium and in WebKitGTK. The guest sources come from the server
// (/bench-config). Chromium calls `window.bench.<name>(...args)`; the
// WebKitGTK runner opens `?run=<name>&args=<json>&report=<path>`, and the
// page posts the result there and titles itself "bench:done". Memory marks
// (`POST /mark/<run>/<label>`) let the server read this run's processes
// while the page waits.

import '../tests/browser/sandbox_handle';
import type { SandboxEvent, SandboxHandle } from '../tests/browser/sandbox_handle';
import { freezeBarList } from '../src/workers/indicator/coalesce';
import type { IndicatorBar } from '../src/workers/indicator/protocol';

interface Hostile {
  name: string;
  source: string;
  realtime: boolean;
}
interface Config {
  sma: string;
  smaUpdate: string;
  minimal: string;
  hostile: Hostile[];
}
interface Timed {
  times: number[];
  failures: string[];
}

const h = (window as unknown as { __sandbox: SandboxHandle }).__sandbox;
const STREAM_MS = 20_000;
const query = new URLSearchParams(location.search);
const runId = query.get('report')?.split('/').pop() ?? 'chromium';

function makeBars(count: number, start = 1_600_000_000): IndicatorBar[] {
  return Array.from({ length: count }, (_, i) => {
    const open = 100 + Math.sin(i / 7) * 5;
    const close = open + Math.cos(i / 3);
    return { time: start + i * 60, open, high: Math.max(open, close) + 1, low: Math.min(open, close) - 1, close, volume: 1000 + i };
  });
}

const failureText = (event: SandboxEvent | null) =>
  event?.kind === 'failure' ? `${event.failure.code} ${event.failure.message}` : 'no answer';

/** The chart's next list after a tick of the last bar: a new frozen list of frozen bars, the others the same objects. */
function tick(current: readonly IndicatorBar[]): readonly IndicatorBar[] {
  const next = current.slice();
  const last = next[next.length - 1]!;
  next[next.length - 1] = Object.freeze({ ...last, close: last.close + 0.01, high: last.high + 0.01 });
  return freezeBarList(next);
}
const frozenList = (bars: IndicatorBar[]) => freezeBarList(bars.map((bar) => Object.freeze(bar)));

/** Tells the server a point of the run (it reads this run's processes before answering). */
async function mark(label: string): Promise<void> {
  await fetch(`/mark/${runId}/${label}`, { method: 'POST' });
}

function measurements(config: Config) {
  return {
    /** Sandbox start: worker, engine, runtime + bootstrap and a minimal create, 50 times. */
    async startTimes(): Promise<Timed> {
      const bars = makeBars(1);
      const times: number[] = [];
      const failures: string[] = [];
      for (let i = 0; i < 50; i += 1) {
        const started = h.create(`start-${i}`, config.minimal, {}, bars);
        const event = await h.next(`start-${i}`, 10_000);
        if (event?.kind === 'output') times.push(event.at - started);
        else failures.push(failureText(event));
        h.remove(`start-${i}`);
      }
      return { times, failures };
    },

    async validations(): Promise<Timed> {
      const times: number[] = [];
      const failures: string[] = [];
      for (let i = 0; i < 20; i += 1) {
        const started = performance.now();
        const result = await h.validate(config.sma);
        if (result.ok) times.push(performance.now() - started);
        else failures.push(result.error?.code ?? 'failed');
      }
      return { times, failures };
    },

    async initialTimes(count: number): Promise<Timed> {
      const bars = makeBars(count);
      const times: number[] = [];
      const failures: string[] = [];
      for (let i = 0; i < 10; i += 1) {
        const started = h.create(`initial-${i}`, config.sma, { period: 20 }, bars);
        const event = await h.next(`initial-${i}`, 10_000);
        if (event?.kind === 'output') times.push(event.at - started);
        else failures.push(failureText(event));
        h.remove(`initial-${i}`);
      }
      return { times, failures };
    },

    // A failed update (a starved machine can pass the 100 ms deadline) is counted and the instance made again.
    async perBar(variant: 'setValues' | 'update', barCount: number, count: number): Promise<Timed> {
      const source = variant === 'update' ? config.smaUpdate : config.sma;
      const bars = makeBars(barCount);
      const start = async () => {
        for (let attempt = 0; ; attempt += 1) {
          h.create('bar', source, { period: 20 }, bars);
          const event = await h.next('bar', 10_000);
          if (event?.kind === 'output') return;
          h.remove('bar');
          if (attempt === 4) throw new Error(`create failed five times: ${failureText(event)}`);
        }
      };
      await start();
      const times: number[] = [];
      const failures: string[] = [];
      let current = frozenList(bars);
      for (let i = 0; i < count; i += 1) {
        current = tick(current);
        const started = h.update('bar', { reason: 'realtime', bars: current as IndicatorBar[], changedFrom: current.length - 1 });
        const event = await h.next('bar', 5_000);
        if (event?.kind === 'output') {
          times.push(event.at - started);
          continue;
        }
        failures.push(event?.kind === 'failure' ? event.failure.code : 'no answer');
        h.remove('bar');
        await start();
      }
      h.remove('bar');
      return { times, failures };
    },

    // 16 instances on one chart: every bar event goes to all of them, up to
    // 1,000 events a second for 20 s; the supervisor coalesces what arrives
    // while an update is open.
    async stream(barCount: number) {
      const bars = makeBars(barCount);
      const ids = Array.from({ length: 16 }, (_, i) => `stream-${i}`);
      const failures: string[] = [];
      // Started one after another: the figure is about the stream, not 16 starts at once.
      for (const id of ids) {
        h.create(id, config.sma, { period: 20 }, bars);
        const event = await h.next(id, 30_000);
        if (event?.kind !== 'output') failures.push(`start: ${failureText(event)}`);
      }
      let current = frozenList(bars);
      let outputs = 0;
      let events = 0;
      let sending = true;
      const drain = async (id: string) => {
        while (sending) {
          const event = await h.next(id, 1_000);
          if (event?.kind === 'output') outputs += 1;
          else if (event !== null) failures.push(failureText(event));
        }
      };
      const drains = ids.map(drain);
      // 20 s of events at one a millisecond, or as many as the page can make:
      // each is a new frozen list, and the page yields every 4 ms so that
      // replies come in. The figure says how many were delivered.
      const started = performance.now();
      for (let now = started; now - started < STREAM_MS; now = performance.now()) {
        const due = Math.floor(now - started);
        for (const slice = now; events < due && performance.now() - slice < 4; events += 1) {
          current = tick(current);
          // A failed instance ignores its updates.
          for (const id of ids) h.update(id, { reason: 'realtime', bars: current as IndicatorBar[], changedFrom: current.length - 1 });
        }
        await new Promise((resolve) => setTimeout(resolve, 4));
      }
      const seconds = (performance.now() - started) / 1000;
      sending = false;
      await Promise.all(drains);
      const alive = h.list().filter((entry) => ids.includes(entry.instanceId) && !entry.failed).length;
      for (const id of ids) h.remove(id);
      return { failures, outputs, events, seconds, alive };
    },

    /** Starts of a healthy indicator, each answered or failed (run beside CPU hogs). */
    async hoggedStarts(count: number, barCount: number): Promise<Timed> {
      const bars = makeBars(barCount);
      const failures: string[] = [];
      for (let i = 0; i < count; i += 1) {
        h.create(`hogged-${i}`, config.sma, { period: 20 }, bars);
        const event = await h.next(`hogged-${i}`, 60_000);
        if (event?.kind !== 'output') failures.push(failureText(event));
        h.remove(`hogged-${i}`);
      }
      return { times: [], failures };
    },

    /** 16 instances over the bars, held while the server reads the memory of this run's processes. */
    async memory(barCount: number): Promise<string[]> {
      const bars = makeBars(barCount);
      const failures: string[] = [];
      await mark('before');
      for (let i = 0; i < 16; i += 1) h.create(`memory-${i}`, config.sma, { period: 20 }, bars);
      for (let i = 0; i < 16; i += 1) {
        const event = await h.next(`memory-${i}`, 20_000);
        if (event?.kind !== 'output') failures.push(failureText(event));
      }
      await mark('held');
      for (let i = 0; i < 16; i += 1) h.remove(`memory-${i}`);
      return failures;
    },

    /** Each hostile guest five times: its failure codes, time to failure and the longest page block meanwhile. */
    async hostile() {
      const out = [];
      for (const guest of config.hostile) {
        const times: number[] = [];
        const codes: string[] = [];
        let blocked = 0;
        for (let i = 0; i < 5; i += 1) {
          const id = `hostile-${i}`;
          h.resetLag();
          let started = h.create(id, guest.source, {}, 200);
          let event = await h.next(id, 30_000);
          if (guest.realtime && event?.kind === 'output') {
            started = h.update(id, { reason: 'realtime', bars: 201, changedFrom: 200 });
            event = await h.next(id, 30_000);
          }
          codes.push(event?.kind === 'failure' ? event.failure.code : (event?.kind ?? 'no answer'));
          if (event !== null) times.push(event.at - started);
          blocked = Math.max(blocked, h.lag());
          if (h.list().some((entry) => entry.instanceId === id)) h.remove(id);
        }
        out.push({ name: guest.name, times, codes, blocked });
      }
      return out;
    },
  };
}

export type SandboxBench = ReturnType<typeof measurements>;

const config = (await (await fetch('/bench-config')).json()) as Config;
const bench = measurements(config);
(window as unknown as { bench: SandboxBench }).bench = bench;

const runName = query.get('run') as keyof SandboxBench | null;
if (runName !== null) {
  const report = (figures: unknown) =>
    fetch(query.get('report')!, { method: 'POST', body: JSON.stringify(figures) }).finally(() => (document.title = 'bench:done'));
  const args = JSON.parse(query.get('args') ?? '[]') as unknown[];
  const run = bench[runName] as ((...args: unknown[]) => Promise<unknown>) | undefined;
  void (run?.(...args) ?? Promise.reject(new Error(`no run ${runName}`))).then(report, (error: unknown) => report({ error: String(error) }));
}
