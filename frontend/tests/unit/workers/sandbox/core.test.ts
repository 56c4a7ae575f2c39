import { beforeAll, describe, expect, it } from 'vitest';
import {
  GUEST_ENTRY_MARK,
  loadSandboxEngine,
  SandboxRuntime,
  type EvaluateOptions,
  type SandboxClock,
  type SandboxEngine,
} from '../../../../src/workers/sandbox/core';
import { STILL_CLOCK, steppingClock } from '../clocks';

let engine: SandboxEngine;
beforeAll(async () => {
  engine = await loadSandboxEngine();
});

const LIMITS = { heapBytes: 16 << 20, stackBytes: 256 << 10, messageChars: 512 };

/** A clock on which every read is a second later: any deadline that reads it twice has passed. */
function rushingClock(): SandboxClock {
  let now = 0;
  return () => (now += 1_000);
}

/** Work the bootstrap does before the guest is entered: long enough to reach the interrupt check often. */
const DECODING = 'let s = 0; for (let i = 0; i < 300000; i++) s += i;';

function runtime(clock: SandboxClock, onEntry?: () => void): SandboxRuntime {
  const sandbox = SandboxRuntime.create(engine, LIMITS, clock);
  sandbox.defineGuestEntryMark(onEntry);
  return sandbox;
}

describe('sandbox deadlines from the guest entry', () => {
  it.each<[string, string, EvaluateOptions, () => SandboxClock, string]>([
    ['work before the entry mark is not charged', `${DECODING} ${GUEST_ENTRY_MARK}(); "done"`, { budgetMs: 1500, fromGuestEntry: true }, rushingClock, 'done'],
    ['the same work is charged from the start of an evaluation', `${DECODING} ${GUEST_ENTRY_MARK}(); "done"`, { budgetMs: 1500 }, rushingClock, 'interrupted'],
    ['an endless guest after the entry mark is interrupted', `${DECODING} ${GUEST_ENTRY_MARK}(); for (;;) {}`, { budgetMs: 1500, fromGuestEntry: true }, steppingClock, 'interrupted'],
    // A small budget: each host call in the loop is slow, and the deadline is met after 5 checks.
    ['marking again never restarts the deadline', `${GUEST_ENTRY_MARK}(); for (;;) ${GUEST_ENTRY_MARK}();`, { budgetMs: 5, fromGuestEntry: true }, steppingClock, 'interrupted'],
  ])('%s', (_name, code, options, clock, expected) => {
    const sandbox = runtime(clock());
    const outcome = sandbox.evaluate(code, 'guest.js', options);
    expect(outcome.ok ? outcome.value : outcome.message).toBe(expected);
  });

  it('reports entry once per evaluation, and only in one that counts from the entry', () => {
    let entries = 0;
    const sandbox = runtime(STILL_CLOCK, () => (entries += 1));
    const twice = `${GUEST_ENTRY_MARK}(); ${GUEST_ENTRY_MARK}(); 1`;
    expect(sandbox.evaluate(twice, 'guest.js', { budgetMs: 1500, fromGuestEntry: true })).toMatchObject({ ok: true });
    expect(entries).toBe(1);
    expect(sandbox.evaluate(twice, 'guest.js', { budgetMs: 1500, fromGuestEntry: true })).toMatchObject({ ok: true });
    expect(entries).toBe(2);
    expect(sandbox.evaluate(twice, 'guest.js', { budgetMs: 1500 })).toMatchObject({ ok: true });
    expect(sandbox.evaluate(twice, 'bootstrap.js', { trusted: true })).toMatchObject({ ok: true });
    expect(entries).toBe(2);
  });

  it('measures the guest time of an evaluation from its entry', () => {
    let now = 0;
    const sandbox = runtime(() => now);
    sandbox.defineGuestEntryMark(() => (now += 100));
    // 5 s pass before the entry, 0.1 s after it.
    expect(sandbox.evaluate(`${GUEST_ENTRY_MARK}(); 1`, 'guest.js', { budgetMs: 1500, fromGuestEntry: true })).toMatchObject({ ok: true });
    expect(sandbox.lastGuestMs).toBe(100);
    expect(sandbox.evaluate('1', 'guest.js', { budgetMs: 1500, fromGuestEntry: true })).toMatchObject({ ok: true });
    expect(sandbox.lastGuestMs).toBe(0);
  });
});
